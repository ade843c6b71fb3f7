// Thin wrappers over the operating system: host name lookup, the stop-aware
// wait, and the stop-signal watcher.
#include "base/os.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <system_error>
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

sigset_t stopAndReloadSignals() {
  sigset_t set = stopSignals();
  sigaddset(&set, SIGHUP);
  return set;
}

int stopAndReloadSignalFD() {
  const sigset_t set = stopAndReloadSignals();
  return signalfd(-1, &set, SFD_CLOEXEC);
}

void exitAtOnce(int) { _exit(1); }

// Set once the first stop signal has been taken.
std::atomic<bool> secondSignalEnds{false};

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
    const sigset_t set = stopAndReloadSignals();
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

// Both descriptors exist before the callback is registered: it may run at once
// (a token stopped already) or on any other thread.
SignalWait::SignalWait(std::stop_token token)
    : sfd(stopAndReloadSignalFD()), efd(eventfd(0, EFD_CLOEXEC)), onTokenStop(token, [this] {
        if (efd < 0) return;
        const uint64_t one = 1;
        (void)!write(efd, &one, sizeof one);
      }) {}

SignalWait::~SignalWait() {
  if (sfd >= 0) close(sfd);
  if (efd >= 0) close(efd);
}

SignalEvent SignalWait::Next(std::chrono::steady_clock::time_point until) {
  using namespace std::chrono;
  for (;;) {
    int timeout = -1;
    if (until != steady_clock::time_point::max()) {
      const auto left = until - steady_clock::now();
      if (left <= left.zero()) return SignalEvent::kTimeout;
      // Rounded up, so that the wait never ends just before `until`.
      timeout = static_cast<int>(
          std::min<int64_t>(ceil<milliseconds>(left).count(), std::numeric_limits<int>::max()));
    }
    pollfd fds[2] = {{sfd, POLLIN, 0}, {efd, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0) continue;  // EINTR: the handler of some other signal ran
    if (fds[0].revents & POLLIN) {
      // One at a time: a second stop signal pending behind the first must stay
      // pending, for exitOnNextStopSignal to take.
      signalfd_siginfo info{};
      if (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        return info.ssi_signo == SIGHUP ? SignalEvent::kReload : SignalEvent::kStop;
      }
    }
    if (fds[1].revents & POLLIN) return SignalEvent::kTokenStopped;
  }
}

void exitOnNextStopSignal() {
  secondSignalEnds.store(true);
  // A thread that waits for it, as the signals stay blocked everywhere; only
  // a stop under way pays for it.
  try {
    std::thread([] {
      const sigset_t set = stopSignals();
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      std::_Exit(1);
    }).detach();
    return;
  } catch (const std::system_error&) {
  }
  // No thread to be had: a handler on this thread does it.
  struct sigaction now {};
  now.sa_handler = exitAtOnce;
  sigemptyset(&now.sa_mask);
  sigaction(SIGINT, &now, nullptr);
  sigaction(SIGTERM, &now, nullptr);
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool secondStopSignalPending() {
  if (!secondSignalEnds.load()) return false;
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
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
