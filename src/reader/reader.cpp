// The reader's entry points: TailFile and FollowFiles set up one loop and run
// it on the calling thread; the test clock that the loop may read instead of
// steady_clock.
#include "reader/reader.h"

#include <unistd.h>

#include <algorithm>

#include "reader/loop.h"

namespace quellan {

using reading::Loop;
using reading::Settings;
using std::chrono::nanoseconds;

std::chrono::steady_clock::time_point ManualClock::Now() const {
  return std::chrono::steady_clock::now() + nanoseconds(ahead.load(std::memory_order_acquire));
}

void ManualClock::Advance(nanoseconds by) {
  ahead.fetch_add(by.count(), std::memory_order_acq_rel);
  std::lock_guard lock(mu);
  for (int fd : wakeFds) {
    uint64_t one = 1;
    ssize_t r = ::write(fd, &one, sizeof one);
    (void)r;
  }
}

void ManualClock::Attach(int fd) {
  std::lock_guard lock(mu);
  wakeFds.push_back(fd);
}

void ManualClock::Detach(int fd) {
  std::lock_guard lock(mu);
  wakeFds.erase(std::remove(wakeFds.begin(), wakeFds.end(), fd), wakeFds.end());
}

void TailFile(std::stop_token token, TailOptions options) {
  TailFile(std::move(token), std::move(options), TailHooks{});
}

void TailFile(std::stop_token token, TailOptions options, const TailHooks& hooks) {
  Settings s;
  s.literals.push_back(std::move(options.Path));
  s.rules.startAtEnd = options.StartAtEnd;
  s.rules.poll = options.PollInterval;
  s.rules.maxLine = options.MaxLineBytes;
  s.emit = std::move(options.Emit);
  s.logf = std::move(options.Logf);
  s.onRotate = std::move(options.OnRotateEvent);
  Loop loop(std::move(token), std::move(s), hooks);
  loop.Run();
}

void FollowFiles(std::stop_token token, FollowOptions options) {
  Settings s;
  for (auto& e : options.Entries) {
    if (isPattern(e)) s.patterns.push_back(std::move(e));
    else s.literals.push_back(std::move(e));
  }
  s.exclude = std::move(options.Exclude);
  s.maxFiles = static_cast<size_t>(options.MaxFiles > 0 ? options.MaxFiles
                                                        : reading::kDefaultMaxFiles);
  s.rules.startAtEnd = options.StartAtEnd;
  s.rules.poll = options.PollInterval;
  s.rules.maxLine = options.MaxLineBytes;
  s.emitBatch = std::move(options.EmitBatch);
  s.book = options.Book;
  s.logf = std::move(options.Logf);
  s.onRotate = std::move(options.OnRotateEvent);
  s.table = std::move(options.Table);
  if (options.Control) s.control = options.Control->shared;
  s.clock = std::move(options.Clock);
  s.coalesce = true;
  static const TailHooks kNoHooks;
  Loop loop(std::move(token), std::move(s), kNoHooks);
  loop.Run();
}

}  // namespace quellan
