// The process logger: one whole line per write, to unbuffered standard error.
#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace quellan {

namespace {
std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(logMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

LogFunc PrefixedLog(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view message) {
    std::string m;
    m.reserve(prefix.size() + message.size());
    m.append(prefix).append(message);
    LogLine(m);
  };
}

}  // namespace quellan
