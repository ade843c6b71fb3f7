// The process's signals, taken with sigtimedwait on the thread that waits.
#include "base/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace quellan {

namespace {

// Sent to the waiting thread when its token is stopped: blocked like the
// others, it stays pending until the wait takes it, so no stop is missed
// between a look at the token and the wait.
int wakeSignal() { return SIGRTMIN; }

sigset_t signalsOf(SignalSet which) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, wakeSignal());
  if (which == SignalSet::kStopAndReload) sigaddset(&set, SIGHUP);
  return set;
}

void defaultDisposition(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
}

// _Exit, which is as safe in a handler as _exit, and which sanitizers leave
// alone: no exit-time report or wait holds the process up.
void exitAtOnce(int) { std::_Exit(1); }

}  // namespace

void blockReloadSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // An inherited "ignored" disposition would discard it before the wait.
  defaultDisposition(SIGHUP);
}

void blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, wakeSignal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The signals stay blocked, so the default action never runs.
  defaultDisposition(SIGINT);
  defaultDisposition(SIGTERM);
}

// The callback may run at once (a token stopped already) or on any thread.
SignalWait::SignalWait(std::stop_token t)
    : token(t), onTokenStop(t, [w = pthread_self()] { pthread_kill(w, wakeSignal()); }) {}

SignalEvent SignalWait::Next(std::chrono::steady_clock::time_point until, SignalSet which) {
  using namespace std::chrono;
  const sigset_t set = signalsOf(which);
  for (;;) {
    if (token.stop_requested()) return SignalEvent::kTokenStopped;
    timespec ts{};
    const timespec* wait = nullptr;
    if (until != steady_clock::time_point::max()) {
      const auto left = until - steady_clock::now();
      if (left <= left.zero()) return SignalEvent::kTimeout;
      const auto secs = duration_cast<seconds>(left);
      ts.tv_sec = static_cast<time_t>(secs.count());
      ts.tv_nsec = static_cast<long>(duration_cast<nanoseconds>(left - secs).count());
      wait = &ts;
    }
    const int sig = sigtimedwait(&set, nullptr, wait);
    if (sig == SIGHUP) return SignalEvent::kReload;
    if (sig == SIGINT || sig == SIGTERM) return SignalEvent::kStop;
    // The wake signal, a timeout (EAGAIN) or EINTR: the loop looks again.
  }
}

void SignalWait::ExitOnNextStop() {
  struct sigaction now {};
  now.sa_handler = exitAtOnce;
  sigemptyset(&now.sa_mask);
  sigaction(SIGINT, &now, nullptr);
  sigaction(SIGTERM, &now, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A signal already pending is delivered as this returns.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace quellan
