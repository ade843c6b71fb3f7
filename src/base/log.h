// The process logger and the log functions handed to components.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/status.h"

namespace quellan {

enum class LogLevel { kInfo, kWarn, kError };

// How the process logger writes its lines: "text" (the default) or "json".
enum class LogStyle { kText, kJSON };

// One name and value a line carries beside its message; only the JSON style
// writes them, since the text message already says everything.
struct LogField {
  LogField(std::string_view key, std::string_view text) : Key(key), Value(text) {}
  LogField(std::string_view key, const std::string& text) : Key(key), Value(text) {}
  LogField(std::string_view key, const char* text) : Key(key), Value(text) {}
  LogField(std::string_view key, const Status& s) : Key(key), Value(s.message()) {}
  template <class N>
  requires std::is_integral_v<N> && (!std::is_same_v<N, bool>) && (!std::is_same_v<N, char>)
  LogField(std::string_view key, N n) : Key(key), Value(std::to_string(n)), Number(true) {}

  std::string_view Key;
  std::string Value;    // the text, or the number in decimal
  bool Number = false;  // written unquoted
};

// One line as a component hands it over: the level, the formatted message and
// its fields, all valid for the call only.
struct LogEntry {
  LogLevel Level = LogLevel::kInfo;
  std::string_view Message;
  std::span<const LogField> Fields;
};

// A component's log function. It receives one formatted message (and, where
// the line has them, a level and fields); the process logger adds the time and
// the line feed. A function of a message alone, as tests hand in, is one too.
class LogFunc {
 public:
  LogFunc() = default;
  LogFunc(std::nullptr_t) {}
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, LogFunc>) &&
          std::is_invocable_v<std::remove_cvref_t<F>&, std::string_view>
  LogFunc(F&& f)
      : fn([g = std::forward<F>(f)](const LogEntry& e) mutable { g(e.Message); }) {}

  // A log function that receives the whole entry.
  static LogFunc OfEntries(std::function<void(const LogEntry&)> f) {
    LogFunc l;
    l.fn = std::move(f);
    return l;
  }

  void operator()(std::string_view message) const { fn(LogEntry{LogLevel::kInfo, message, {}}); }
  void operator()(const LogEntry& e) const { fn(e); }
  explicit operator bool() const { return static_cast<bool>(fn); }

 private:
  std::function<void(const LogEntry&)> fn;
};

// Chooses the style of every line from now on; text until called.
void SetLogStyle(LogStyle style);
LogStyle CurrentLogStyle();

// Writes one line to standard error. Text: "YYYY/MM/DD HH:MM:SS message\n" in
// local time. JSON: one object with "time" (RFC 3339, UTC), "level",
// "component" ("agent" for the main thread's lines, or the "[name] " the
// message opens with) and "message", then the fields. The line is written with
// one call under a mutex, so lines never interleave.
void LogLine(std::string_view message);
void LogLine(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {});

// The process log function with `prefix` put in front of every message
// ("[tail] "); in JSON the prefix's name is the component.
LogFunc PrefixedLog(std::string prefix);

// The line as the JSON style writes it, without the line feed; `component`
// empty means "agent". For tests and the logger.
std::string JSONLogLine(std::string_view time, std::string_view component, const LogEntry& e);

// Calls `f` when it is set; an empty log function logs nothing.
inline void Log(const LogFunc& f, std::string_view message) {
  if (f) f(message);
}
inline void Log(const LogFunc& f, LogLevel level, std::string_view message,
                std::initializer_list<LogField> fields = {}) {
  if (f) f(LogEntry{level, message, std::span<const LogField>(fields.begin(), fields.size())});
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
