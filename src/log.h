// The process logger and the log functions handed to components.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "status.h"

namespace quellan {

// A component's log function. It receives one formatted message; the process
// logger adds the date, the time and the line feed.
using LogFunc = std::function<void(std::string_view message)>;

// Writes one line to standard error: "YYYY/MM/DD HH:MM:SS message\n" in local time.
// The line is written with one call under a mutex, so lines never interleave.
void LogLine(std::string_view message);

// The process log function with `prefix` put in front of every message ("[tail] ").
LogFunc PrefixedLog(std::string prefix);

// Calls `f` when it is set; an empty log function logs nothing.
inline void Log(const LogFunc& f, std::string_view message) {
  if (f) f(message);
}

namespace detail {
inline std::string logArg(std::string_view s) { return std::string(s); }
inline std::string logArg(const std::string& s) { return s; }
inline std::string logArg(const char* s) { return s ? s : ""; }
inline std::string logArg(const Status& s) { return s.message(); }
template <class T>
  requires std::is_integral_v<T>
std::string logArg(T v) {
  return std::to_string(v);
}
std::string formatArgs(std::string_view fmt, const std::vector<std::string>& args);
}  // namespace detail

// printf-style formatting of log messages: "%s" and "%v" insert a text (an error
// inserts its message), "%d" a decimal integer, "%%" a percent sign.
template <class... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  return detail::formatArgs(fmt, {detail::logArg(args)...});
}

}  // namespace quellan
