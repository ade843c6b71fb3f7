// The built agent run after run on one state file, and a writer of numbered
// lines, for the restart and backpressure tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "reader/state.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUELLAN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUELLAN_SANITIZED 1
#endif
#endif

namespace quellan {
namespace {

#ifdef QUELLAN_SANITIZED
// A sanitizer build runs the whole ordered stop several times slower.
constexpr std::chrono::seconds kPromptStop{5};
#else
constexpr std::chrono::seconds kPromptStop{1};
#endif

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Process;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

inline std::map<std::string, uint64_t> counters(int port) {
  std::map<std::string, uint64_t> out;
  std::string raw = testing::HttpGet(port, "/api/metrics");
  size_t body = raw.find("\r\n\r\n");
  if (body == std::string::npos) return out;
  json j = json::parse(raw.substr(body + 4), nullptr, false);
  if (!j.is_object() || !j.contains("counters")) return out;
  for (auto& [k, v] : j.at("counters").items()) out[k] = v.get<uint64_t>();
  out["_ok"] = 1;
  return out;
}

// One run of the agent on `cfg`; its dashboard on a port of its own.
class AgentRun {
 public:
  // The dashboard takes a port the kernel chooses and names in its start
  // line: a port picked beforehand may be taken by a test running beside
  // this one, and a second try would be a second run against the state file.
  AgentRun(const TempDir& dir, json cfg, const std::string& name) {
    cfg["dashboard_addr"] = "127.0.0.1:0";
    const std::string path = dir.file(name + ".json");
    testing::WriteFile(path, cfg.dump());
    proc = std::make_unique<Process>(
        std::vector<std::string>{testing::AgentBinary(), "-config", path});
    EXPECT_TRUE(testing::WaitFor([&] { return boundPort() > 0 || !proc->Running(); }, 30s))
        << proc->Stderr();
    port = boundPort();
    EXPECT_TRUE(
        testing::WaitFor([&] { return counters(port).count("_ok") || !proc->Running(); }, 30s));
  }
  uint64_t Counter(const std::string& name) {
    auto c = counters(port);
    return c.count(name) ? c[name] : 0;
  }
  // lines_total + dropped_lines_total
  uint64_t Accounted() {
    auto c = counters(port);
    return c["lines_total"] + c["dropped_lines_total"];
  }
  bool WaitAccounted(uint64_t n, std::chrono::milliseconds t = 60s) {
    return testing::WaitFor([&] { return Accounted() >= n; }, t);
  }
  void Stop() {
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(30s), 0) << proc->Stderr();
  }
  Process& P() { return *proc; }

 private:
  int boundPort() const {
    const std::string prefix = "dashboard: http://127.0.0.1:";
    for (const auto& m : proc->StderrMessages())
      if (m.rfind(prefix, 0) == 0) return std::atoi(m.c_str() + prefix.size());
    return 0;
  }

  int port = 0;
  std::unique_ptr<Process> proc;
};

inline std::string makeLine(uint64_t n) {
  return "2026-01-02 10:00:00 INFO GET /a HTTP/1.1\" 200 took=3ms seq=" + std::to_string(n) + "\n";
}

// Appends whole lines through an O_APPEND descriptor, numbered from 0.
class Writer {
 public:
  explicit Writer(std::string p) : path(std::move(p)) { Reopen(); }
  ~Writer() {
    Halt();
    if (fd >= 0) ::close(fd);
  }
  void Reopen() {
    if (fd >= 0) ::close(fd);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
  }
  void Write(uint64_t count) {
    std::string chunk;
    for (uint64_t i = 0; i < count; ++i) chunk += makeLine(written + i);
    std::string_view s = chunk;
    while (!s.empty()) {
      ssize_t n = ::write(fd, s.data(), s.size());
      ASSERT_GT(n, 0);
      s.remove_prefix(static_cast<size_t>(n));
    }
    written += count;
    total.store(written);
  }
  // Writes `perSecond` lines a second, 1,000 a write, on a thread of its own.
  void Start(uint64_t perSecond) {
    th = std::jthread([this, perSecond](std::stop_token st) {
      const auto tick = std::chrono::microseconds(1'000'000'000 / perSecond);
      auto next = Clock::now();
      while (!st.stop_requested()) {
        Write(1000);
        next += tick;
        std::this_thread::sleep_until(next);
      }
    });
  }
  uint64_t Halt() {
    if (th.joinable()) {
      th.request_stop();
      th.join();
    }
    return written;
  }
  uint64_t Written() const { return total.load(); }

 private:
  std::string path;
  int fd = -1;
  uint64_t written = 0;
  std::atomic<uint64_t> total{0};
  std::jthread th;
};

inline json config(const std::vector<std::string>& logs, const std::string& state) {
  json c = {{"logs", logs},           {"endpoint", ""},          {"start_at_end", false},
            {"poll_interval_ms", 50}, {"batch_interval_sec", 1}, {"line_queue_size", 100000}};
  if (!state.empty()) c["state_file"] = state;
  return c;
}

inline std::vector<FileRecord> loadState(const std::string& path) {
  std::vector<FileRecord> recs;
  std::string reason;
  EXPECT_EQ(loadStateFile(path, recs, reason), LoadOutcome::kLoaded) << reason;
  return recs;
}

inline int64_t recordedOffset(const std::string& state, const std::string& log) {
  for (const auto& r : loadState(state))
    if (r.Path == log) return r.Offset;
  return -1;
}

// Complete lines in the first `bytes` bytes of `path`.
inline uint64_t linesUpTo(const std::string& path, int64_t bytes) {
  std::string text = testing::ReadFile(path).substr(0, static_cast<size_t>(bytes));
  return static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace
}  // namespace quellan
