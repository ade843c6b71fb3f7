// Thin wrappers over the operating system: host name lookup and the
// stop-aware wait every task sleeps in. The signals are in base/signals.h.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <utility>

#include "base/status.h"

namespace quellan {

// The system's host name as the operating system reports it.
Status osHostname(std::string& out);

// Opens `path` for reading, non-blocking so that a FIFO or a device named by
// mistake never holds the caller, and keeps the descriptor only when it is a
// regular file. Errors read "open PATH: reason" or "PATH: not a regular file".
Status openRegularFile(const std::string& path, int& fd);

// The whole of the regular file `path` (openRegularFile), at most `limit` bytes;
// a longer file is an error "PATH: larger than LIMIT bytes".
Status readRegularFile(const std::string& path, size_t limit, std::string& out);

// Waits d or until the token is stopped, whichever comes first. True when the
// full delay passed; a delay of 0 or less passes at once. A delay too long to
// add to the clock (beyond about 146 years) is waited as that long.
bool sleepCtxErr(std::stop_token token, std::chrono::nanoseconds d);

// The same wait for a caller that learns of the stop at its next check.
inline void sleepCtx(std::stop_token token, std::chrono::nanoseconds d) {
  (void)sleepCtxErr(std::move(token), d);
}

}  // namespace quellan
