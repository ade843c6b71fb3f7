// Thin wrappers over the operating system: host name lookup, the stop-aware
// wait, and the stop-signal watcher.
#include "oswrap.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

namespace quellan {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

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

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A shell starts background jobs with SIGINT ignored, and an ignored signal is
  // discarded before sigwait can take it: restore the default disposition (the
  // signals stay blocked, so it never runs).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
}

void watchStopSignals(std::function<void()> onStop) {
  std::thread([onStop = std::move(onStop)] {
    const sigset_t set = stopSignals();
    int sig = 0;
    sigwait(&set, &sig);
    if (onStop) onStop();
    sigwait(&set, &sig);
    std::_Exit(1);
  }).detach();
}

void blockReloadSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // An inherited "ignored" disposition would discard it before sigwait.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGHUP, &dfl, nullptr);
}

void watchStopAndReloadSignals(std::function<void()> onStop, std::function<void()> onReload) {
  // One thread for both: a process at rest keeps one thread fewer.
  std::thread([onStop = std::move(onStop), onReload = std::move(onReload)] {
    sigset_t set = stopSignals();
    sigaddset(&set, SIGHUP);
    bool stopping = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) {
        if (!stopping && onReload) onReload();
        continue;
      }
      if (stopping) std::_Exit(1);
      stopping = true;
      if (onStop) onStop();
    }
  }).detach();
}

bool takeStopSignal(std::chrono::nanoseconds d) {
  const sigset_t set = stopSignals();
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left < left.zero()) left = left.zero();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>((left - secs).count());
    if (sigtimedwait(&set, nullptr, &ts) >= 0) return true;
    if (errno != EINTR || left == left.zero()) return false;
  }
}

}  // namespace quellan
