// The process's signals, taken on one thread in one wait: SIGINT and SIGTERM
// (stop), SIGHUP (reload), and a wake signal that a stop of the waiter's token
// by another thread sends, so that the wait also ends then. No descriptor and
// no thread is needed for any of it. After the first stop, a second stop
// signal ends the process at once with status 1.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace quellan {

// Blocks SIGHUP in the calling thread and every thread it starts afterwards,
// so that it no longer ends the process; call it before any other thread exists.
void blockReloadSignal();

// Blocks SIGINT, SIGTERM and the wake signal likewise, and gives SIGINT and
// SIGTERM their default disposition back (a shell starts background jobs with
// SIGINT ignored, and an ignored signal is discarded before a wait can take
// it). Call it before any other thread exists, so that only SignalWait takes them.
void blockStopSignals();

// What SignalWait::Next saw.
enum class SignalEvent { kStop, kReload, kTokenStopped, kTimeout };

// Which signals one wait takes; the others stay pending for a later wait.
enum class SignalSet { kStopAndReload, kStopOnly };

// Takes the signals blocked with blockStopSignals (and blockReloadSignal) on
// the thread that made it, and learns that `token` was stopped by anyone.
// Made and used on one thread, which outlives every other that may stop the token.
class SignalWait {
 public:
  explicit SignalWait(std::stop_token token);
  SignalWait(const SignalWait&) = delete;
  SignalWait& operator=(const SignalWait&) = delete;

  // Blocks until a signal of `set` comes, the token is stopped or `until` has
  // passed. A stopped token is reported before any signal. Signals are taken
  // one at a time: a second one stays pending for the next call.
  SignalEvent Next(
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max(),
      SignalSet set = SignalSet::kStopAndReload);

  // From now on SIGINT and SIGTERM, also one pending already, end the process
  // at once with exit status 1: for an operator who does not want to wait for
  // an orderly stop under way. The waiting thread, which keeps running the
  // stop, takes them; the other threads keep them blocked.
  void ExitOnNextStop();

 private:
  std::stop_token token;
  std::stop_callback<std::function<void()>> onTokenStop;
};

}  // namespace quellan
