// The process logger and the log functions handed to components.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/status.h"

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

// Not constexpr, so that reaching it while a format text is checked at
// compile time makes that call ill-formed; the name is the diagnosis.
void logFormatNeedsOnePlaceholderPerArgument();

// The replacement fields of a format text ("{}", "{:x}", ...), "{{" and "}}" not counted.
consteval size_t countFields(std::string_view f) {
  size_t n = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '{') {
      if (i + 1 < f.size() && f[i + 1] == '{') {
        ++i;
        continue;
      }
      ++n;
      while (i < f.size() && f[i] != '}') ++i;
    } else if (f[i] == '}' && i + 1 < f.size() && f[i + 1] == '}') {
      ++i;
    }
  }
  return n;
}

// A format text checked at compile time: by {fmt} against the argument types,
// and here for one replacement field per argument, which {fmt} does not ask
// (it lets surplus arguments pass unprinted).
template <class... Args>
struct CheckedFormat {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval CheckedFormat(const S& s) : text(s) {
    if (countFields(std::string_view(s)) != sizeof...(Args)) {
      logFormatNeedsOnePlaceholderPerArgument();
    }
  }
  fmt::format_string<Args...> text;
};

}  // namespace detail

template <class... Args>
using LogFormat = detail::CheckedFormat<std::type_identity_t<Args>...>;

// Formats a log message with {fmt}: each "{}" inserts the next argument in its
// default text form (a Status inserts its message). The format text must be a
// constant with exactly one replacement field per argument; anything else does
// not compile.
template <class... Args>
std::string Format(LogFormat<Args...> format, Args&&... args) {
  return fmt::format(format.text, std::forward<Args>(args)...);
}

}  // namespace quellan

// A Status formats as its message.
template <>
struct fmt::formatter<quellan::Status> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const quellan::Status& s, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(s.message(), ctx);
  }
};
