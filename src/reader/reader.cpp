// The reader's entry points: TailFile and FollowFiles set up one loop and run
// it on the calling thread; the test clock that the loop may read instead of
// steady_clock.
#include "reader/reader.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reader/loop.h"

namespace quellan {

using reading::Loop;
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

// The agent's own path, with one literal entry and each line handed on alone.
void TailFile(std::stop_token token, TailOptions options, const TailHooks& hooks) {
  FollowOptions fo;
  fo.Entries.push_back(std::move(options.Path));
  fo.StartAtEnd = options.StartAtEnd;
  fo.PollInterval = options.PollInterval;
  fo.MaxLineBytes = options.MaxLineBytes;
  if (options.Emit) {
    fo.EmitBlock = [emit = std::move(options.Emit)](LineBlock& lines) {
      for (std::size_t i = 0; i < lines.Size(); ++i) emit(std::string(lines.Line(i)));
    };
  }
  fo.Logf = std::move(options.Logf);
  fo.OnRotateEvent = std::move(options.OnRotateEvent);
  fo.Clock = std::move(options.Clock);
  fo.CoalesceWrites = false;
  fo.Hooks = hooks;
  FollowFiles(std::move(token), std::move(fo));
}

void FollowFiles(std::stop_token token, FollowOptions options, const TailHooks& hooks) {
  options.Hooks = hooks;
  FollowFiles(std::move(token), std::move(options));
}

void FollowFiles(std::stop_token token, FollowOptions options) {
  std::shared_ptr<FollowControl::Shared> control;
  if (options.Control) control = options.Control->shared;
  Loop loop(std::move(token), std::move(options), std::move(control));
  loop.Run();
}

}  // namespace quellan
