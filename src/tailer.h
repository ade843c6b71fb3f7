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
// logged through Logf and retried every PollInterval. Every callback runs on the
// calling thread; the next read waits until Emit has returned.
//
// Besides polling, the end-of-file wait ends early when the file is written to or
// its directory gains or renames an entry (inotify), and it adapts: 1 ms after a
// poll that found data, doubling up to PollInterval. Without inotify the tailer
// works on the adaptive wait alone.
void TailFile(std::stop_token token, TailOptions options);

// Seams for tests; the process never sets them.
struct TailHooks {
  bool DisableNotify = false;                // follow by the adaptive wait alone
  std::function<void()> AtEndOfFile;         // before each size read at end of file
  std::function<void(bool ok)> OnSizeCheck;  // after each size read at end of file
};
void TailFile(std::stop_token token, TailOptions options, const TailHooks& hooks);

// Removes every CR and LF from the end of `line`.
void trimNewline(std::string& line);

}  // namespace quellan
