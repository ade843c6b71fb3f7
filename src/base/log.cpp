// The process logger: one whole line per write, to unbuffered standard error.
#include "base/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/json.h"

namespace quellan {

namespace {
// A function-local static is built on first use, so a line logged during another file's static
// initialisation still finds a live mutex.
std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

std::atomic<LogStyle>& logStyle() {
  static std::atomic<LogStyle> style{LogStyle::kText};
  return style;
}

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::kWarn: return "warn";
    case LogLevel::kError: return "error";
    case LogLevel::kInfo: break;
  }
  return "info";
}

// "2026-12-20T08:56:16.123Z": RFC 3339 in UTC, so that a collector reading
// hosts in several zones needs no other knowledge.
std::string utcStamp() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so a clock before 1970 gives a negative remainder: -1 ms
  // becomes second -1 with fraction 999, not ".-01".
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  // Starts at the terminator strftime left after its 19 characters, so the fraction joins the same
  // string.
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", frac);
  return buf;
}

void writeLine(std::string& line) {
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // The line is complete before the lock is taken, so threads wait for each other only during the
  // write.
  std::lock_guard lock(logMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void writeEntry(std::string_view prefix, const LogEntry& e) {
  if (logStyle().load(std::memory_order_relaxed) == LogStyle::kJSON) {
    std::string_view component = prefix;
    std::string_view message = e.Message;
    // Only without a prefix of its own: "[tail] started" has its "] " at 5, giving component
    // "[tail] " and message "started". An empty name, "[] ", stays in the message.
    if (component.empty() && message.size() > 3 && message[0] == '[') {
      // A line that carries its component's prefix itself.
      if (size_t close = message.find("] "); close != message.npos && close > 1) {
        component = message.substr(0, close + 2);
        message.remove_prefix(close + 2);
      }
    }
    // "[tail] " becomes "tail"; a prefix of another shape is kept whole as the component.
    if (component.size() >= 3 && component.front() == '[' && component.ends_with("] ")) {
      component = component.substr(1, component.size() - 3);
    }
    std::string line = JSONLogLine(utcStamp(), component, LogEntry{e.Level, message, e.Fields});
    writeLine(line);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  // The extra byte is for the line feed that writeLine appends.
  line.reserve(n + prefix.size() + e.Message.size() + 1);
  line.append(stamp, n);
  line.append(prefix);
  line.append(e.Message);
  writeLine(line);
}
}  // namespace

void SetLogStyle(LogStyle style) { logStyle().store(style, std::memory_order_relaxed); }
LogStyle CurrentLogStyle() { return logStyle().load(std::memory_order_relaxed); }

std::string JSONLogLine(std::string_view time, std::string_view component, const LogEntry& e) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("time");
  w.String(time);
  w.Key("level");
  w.String(levelName(e.Level));
  w.Key("component");
  w.String(component.empty() ? std::string_view("agent") : component);
  w.Key("message");
  w.String(e.Message);
  for (const LogField& f : e.Fields) {
    w.Key(f.Key);
    // Raw copies unchecked, which suits the digits from LogField's integer constructor; a field
    // with Number set by hand must already hold valid JSON.
    if (f.Number) w.Raw(f.Value);
    else w.String(f.Value);
  }
  w.EndObject();
  // Trims `out` before it becomes the return value; the writer's destructor runs only after that
  // value is formed.
  w.Finish();
  return out;
}

void LogLine(std::string_view message) { writeEntry("", LogEntry{LogLevel::kInfo, message, {}}); }

void LogLine(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
  // The span borrows the caller's list, which outlives this call because the entry is written
  // before it returns.
  writeEntry("", LogEntry{level, message, std::span<const LogField>(fields.begin(), fields.size())});
}

LogFunc PrefixedLog(std::string prefix) {
  // The closure owns the prefix, since it can outlive the caller's string.
  return LogFunc::OfEntries(
      [prefix = std::move(prefix)](const LogEntry& e) { writeEntry(prefix, e); });
}

}  // namespace quellan
