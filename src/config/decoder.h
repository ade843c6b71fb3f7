// The configuration file's decoder: the JSON text read over the defaults, key
// by key (the last occurrence wins, letter case ignored), with an error that
// names its line and column and a note for each key that names no field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "config/config.h"

namespace quellan {

// A file larger than this is refused rather than read.
inline constexpr int64_t kMaxConfigBytes = 16 << 20;

// Reads and decodes the file at `path` over the defaults; the empty path gives
// the defaults. On failure the Config is not to be used. A decode error reads
// "<path>:<line>:<column>: <reason>". Each key that names no field adds one
// line to `notes` when given.
std::pair<Config, Status> loadConfig(const std::string& path,
                                     std::vector<std::string>* notes = nullptr);

// Decodes JSON text over `cfg` (the decode step of loadConfig). Errors read
// "<line>:<column>: <reason>".
Status decodeConfig(std::string_view text, Config& cfg, std::vector<std::string>* notes = nullptr);

}  // namespace quellan
