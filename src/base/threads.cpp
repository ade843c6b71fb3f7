// Starting threads where the host may refuse them.
#include "base/threads.h"

#include <pthread.h>

#include <cstring>
#include <utility>

namespace quellan {

void nameThisThread(const char* name) {
  char shortName[16] = {};
  // At most 15 bytes are copied, so the last zero stays as terminator; Linux rejects a longer name
  // outright.
  std::strncpy(shortName, name, sizeof shortName - 1);
  ::pthread_setname_np(::pthread_self(), shortName);
}

std::thread startThreadRetrying(std::function<void()> run,
                                const std::function<void(const std::string& reason)>& onRefused,
                                const std::function<bool()>& waitBeforeRetry) {
  std::string lastReason;
  for (;;) {
    try {
      // Copies `run` rather than moving it, so a failed attempt leaves it intact for the next.
      return std::thread(run);
    } catch (const std::system_error& e) {
      // Compares with the previous failure only: reasons A, A, B, A are reported three times.
      if (lastReason != e.what()) onRefused(e.what());
      lastReason = e.what();
    }
    if (!waitBeforeRetry()) return std::thread();
  }
}

std::vector<std::thread> startThreads(
    std::size_t n, const std::function<void(std::size_t i)>& body,
    const std::function<void(const std::string& reason, std::size_t started)>& onShort) {
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    try {
      threads.emplace_back(body, i);
    } catch (const std::system_error& e) {
      // A failed emplace_back adds nothing, so if i = 5 fails, size() is 5 and threads 0 to 4 are
      // returned.
      if (onShort) onShort(e.what(), threads.size());
      break;
    }
  }
  return threads;
}

}  // namespace quellan
