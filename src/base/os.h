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

// Waits d or until the token is stopped, whichever comes first. True when the
// full delay passed; a delay of 0 or less passes at once. A delay too long to
// add to the clock (beyond about 146 years) is waited as that long.
bool sleepCtxErr(std::stop_token token, std::chrono::nanoseconds d);

// The same wait for a caller that learns of the stop at its next check.
inline void sleepCtx(std::stop_token token, std::chrono::nanoseconds d) {
  (void)sleepCtxErr(std::move(token), d);
}

}  // namespace quellan
