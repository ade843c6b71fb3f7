// Thin wrappers over the operating system: host name lookup and the
// stop-aware wait.
#include "base/os.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>

namespace quellan {

Status osHostname(std::string& out) {
  char buf[HOST_NAME_MAX + 2] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    out.clear();
    return Status::Error(std::string("hostname: ") + std::strerror(errno));
  }
  out = buf;
  return Status();
}

bool sleepCtxErr(std::stop_token token, std::chrono::nanoseconds d) {
  if (d <= d.zero()) return true;
  // The wait runs to now + d; near the top of the 64-bit range that sum wraps
  // and the wait would end at once. Half the range is still about 146 years.
  constexpr std::chrono::nanoseconds kLongest{std::numeric_limits<int64_t>::max() / 2};
  if (d > kLongest) d = kLongest;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

}  // namespace quellan
