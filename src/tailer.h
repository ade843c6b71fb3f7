// Follows one growing log file by polling, across rotation and truncation, and
// hands every complete line to a callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "log.h"

namespace quellan {

struct TailOptions {
  std::string Path;
  bool StartAtEnd = false;
  std::chrono::nanoseconds PollInterval{0};  // <= 0 means 250 ms
  int64_t MaxLineBytes = 0;                  // <= 0 means 1 MiB
  std::function<void(std::string&&)> Emit;   // empty: lines are discarded
  LogFunc Logf;                              // empty: nothing is logged
  std::function<void()> OnRotateEvent;       // empty: nothing happens
};

// Follows options.Path until `token` is stopped. Reports no error: failures are
// logged through Logf and retried every PollInterval.
void TailFile(std::stop_token token, TailOptions options);

// Removes every CR and LF from the end of `line`.
void trimNewline(std::string& line);

}  // namespace quellan
