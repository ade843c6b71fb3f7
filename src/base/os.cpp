// Thin wrappers over the operating system: host name lookup and the
// stop-aware wait.
#include "base/os.h"

#include <fcntl.h>
#include <sys/stat.h>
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

Status openRegularFile(const std::string& path, int& fd) {
  fd = -1;
  int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  // The descriptor's own kind, so that nothing swapped in after a stat is read.
  struct stat st {};
  if (::fstat(f, &st) != 0) {
    int e = errno;
    ::close(f);
    return Status::Error("open " + path + ": " + std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(f);
    return Status::Error(path + ": not a regular file");
  }
  fd = f;
  return Status();
}

Status readRegularFile(const std::string& path, size_t limit, std::string& out) {
  out.clear();
  int fd = -1;
  if (Status st = openRegularFile(path, fd); !st.ok()) return st;
  // One byte past the limit tells a file that is too long.
  std::string text(limit + 1, '\0');
  size_t n = 0;
  while (n < text.size()) {
    ssize_t r = ::read(fd, text.data() + n, text.size() - n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      ::close(fd);
      return Status::Error("read " + path + ": " + std::strerror(e));
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  if (n > limit) return Status::Error(path + ": larger than " + std::to_string(limit) + " bytes");
  text.resize(n);
  out = std::move(text);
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
