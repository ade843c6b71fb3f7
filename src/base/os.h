// Thin wrappers over the operating system: host name lookup, the stop-aware
// wait every task sleeps in, and the watcher that turns SIGINT and SIGTERM
// into an orderly stop.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/status.h"

namespace quellan {

// The system's host name as the operating system reports it.
Status osHostname(std::string& out);

// Opens `path` for reading, non-blocking so that a FIFO or a device named by
// mistake never holds the caller, and keeps the descriptor only when it is a
// regular file. Errors read "open PATH: reason" or "PATH: not a regular file".
Status openRegularFile(const std::string& path, int& fd);

// The whole of the regular file `path` (openRegularFile), at most `limit` bytes;
// a longer file is an error "PATH: larger than LIMIT bytes".
Status readRegularFile(const std::string& path, size_t limit, std::string& out);

// Waits d or until the token is stopped, whichever comes first. True when the
// full delay passed; a delay of 0 or less passes at once. A delay too long to
// add to the clock (beyond about 146 years) is waited as that long.
bool sleepCtxErr(std::stop_token token, std::chrono::nanoseconds d);

// The same wait for a caller that learns of the stop at its next check.
inline void sleepCtx(std::stop_token token, std::chrono::nanoseconds d) {
  (void)sleepCtxErr(std::move(token), d);
}

// Blocks SIGINT and SIGTERM in the calling thread, so in every thread it
// starts afterwards, and gives both their default disposition back. Call it
// before any other thread exists, so that only watchStopSignals takes them.
void blockStopSignals();

// Starts a detached thread that waits for SIGINT or SIGTERM (blocked with
// blockStopSignals): the first calls onStop on that thread, a second ends the
// process at once with exit status 1, for an operator who does not want to wait.
void watchStopSignals(std::function<void()> onStop);

// Blocks SIGHUP in the calling thread and every thread it starts afterwards,
// so that it no longer ends the process; call it before any other thread exists.
void blockReloadSignal();

// watchStopSignals and a reload watcher on one detached thread: onReload is
// called on it for every SIGHUP (blocked with blockReloadSignal) until the first
// stop signal; SIGINT and SIGTERM are taken as by watchStopSignals. Throws
// std::system_error when the thread cannot be created (a task limit).
void watchStopAndReloadSignals(std::function<void()> onStop, std::function<void()> onReload);

// What SignalWait::Next saw.
enum class SignalEvent { kStop, kReload, kTokenStopped, kTimeout };

// Takes SIGINT, SIGTERM and SIGHUP (blocked beforehand with blockStopSignals
// and blockReloadSignal) on the calling thread, or learns that `token` was
// stopped by someone else, so that a process at rest needs no thread of its own
// for its signals. Ready() is false when its descriptors could not be made.
class SignalWait {
 public:
  explicit SignalWait(std::stop_token token);
  ~SignalWait();
  SignalWait(const SignalWait&) = delete;
  SignalWait& operator=(const SignalWait&) = delete;

  bool Ready() const { return sfd >= 0 && efd >= 0; }
  // Blocks until a signal comes, the token is stopped or `until` has passed.
  SignalEvent Next(std::chrono::steady_clock::time_point until =
                       std::chrono::steady_clock::time_point::max());

 private:
  int sfd = -1;  // signalfd of the three signals
  int efd = -1;  // eventfd written when the token is stopped
  std::stop_callback<std::function<void()>> onTokenStop;
};

// From now on SIGINT and SIGTERM (still blocked) end the process at once with
// exit status 1: for an operator who does not want to wait for an orderly stop
// already under way.
void exitOnNextStopSignal();

// Whether, after exitOnNextStopSignal, a SIGINT or SIGTERM (blocked) waits to
// be taken: a second stop signal that came before its watcher could take it.
// False when no stop signal has been taken yet.
bool secondStopSignalPending();

// Waits up to d for SIGINT or SIGTERM (blocked with blockStopSignals) and takes
// it; true when one came. For the time before a watcher runs.
bool takeStopSignal(std::chrono::nanoseconds d);

}  // namespace quellan
