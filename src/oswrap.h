// Thin wrappers over the operating system: host name lookup, the stop-aware
// wait every task sleeps in, and the watcher that turns SIGINT and SIGTERM
// into an orderly stop.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "status.h"

namespace quellan {

// The system's host name as the operating system reports it.
Status osHostname(std::string& out);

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

// Waits up to d for SIGINT or SIGTERM (blocked with blockStopSignals) and takes
// it; true when one came. For the time before a watcher runs.
bool takeStopSignal(std::chrono::nanoseconds d);

}  // namespace quellan
