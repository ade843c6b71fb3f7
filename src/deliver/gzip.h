// gzip bodies for deliveries: compression on the agent's side, bounded
// decompression on the sink's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"

namespace quellan {

// `in` as one gzip member (RFC 1952) at zlib's default level.
Status GzipCompress(std::string_view in, std::string& out);

// The data of the gzip member(s) in `in`. Fails on corrupt or truncated input
// and once the output would exceed `limit` bytes, so a small body cannot
// expand without bound.
Status GzipDecompress(std::string_view in, size_t limit, std::string& out);

}  // namespace quellan
