// Starting threads where the host may refuse them (EAGAIN under a task limit):
// one thread retried until it starts or its caller gives up, and a set of
// threads that goes on with those that started.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quellan {

// Starts a thread running `run`. A thread that cannot be created is reported
// through `onRefused`, once for each new reason, and tried again after every
// `waitBeforeRetry` that returns true; one that returns false gives up, and
// an empty (not joinable) thread is returned.
std::thread startThreadRetrying(std::function<void()> run,
                                const std::function<void(const std::string& reason)>& onRefused,
                                const std::function<bool()>& waitBeforeRetry);

// Names the calling thread as `top -H` and /proc/PID/task/TID/comm show it;
// at most 15 characters are kept.
void nameThisThread(const char* name);

// Starts up to `n` threads, the i-th running body(i). At the first that cannot
// be created the rest are not tried: `onShort` hears why and how many started,
// and those are returned, for the caller to go on with.
std::vector<std::thread> startThreads(
    std::size_t n, const std::function<void(std::size_t i)>& body,
    const std::function<void(const std::string& reason, std::size_t started)>& onShort);

}  // namespace quellan
