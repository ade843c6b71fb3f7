// The built agent, its metrics read back, and writers of log lines, for the
// fault, load and many-files tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest_server.h"
#include "test_util.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Process;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Small socket helpers

// One request on a fresh connection with "Connection: close"; the raw answer,
// or "" when the connection fails or no answer ends within `timeout`.
inline std::string httpGet(int port, const std::string& path, std::chrono::milliseconds timeout = 10s) {
  bool closed = false;
  std::string out = testing::RawRequest(
      port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", timeout,
      &closed);
  return closed ? out : "";
}

// ---------------------------------------------------------------------------
// The agent

// What /api/metrics says at one moment.
struct AgentMetrics {
  std::map<std::string, uint64_t> counters;
  std::map<std::string, uint64_t> levels;
  size_t series = 0;  // one point per closed interval, so one per batch made

  uint64_t operator[](const std::string& name) const {
    auto it = counters.find(name);
    return it == counters.end() ? 0 : it->second;
  }
  uint64_t Resolved() const {
    return (*this)["batches_sent_total"] + (*this)["batches_failed_total"] +
           (*this)["batches_dropped_total"];
  }
};

inline bool fetchMetrics(int port, AgentMetrics& out) {
  std::string raw = httpGet(port, "/api/metrics");
  size_t body = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 200 ", 0) != 0 || body == std::string::npos) return false;
  json j = json::parse(raw.substr(body + 4), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  out = AgentMetrics{};
  for (auto& [k, v] : j.at("counters").items()) out.counters[k] = v.get<uint64_t>();
  for (auto& [k, v] : j.at("levels").items()) out.levels[k] = v.get<uint64_t>();
  out.series = j.at("series").size();
  return true;
}

class Agent {
 public:
  // Starts the agent with `cfg` (dashboard address added) and waits until its
  // dashboard answers. A port taken between FreePort and the agent's bind is
  // retried with another one.
  Agent(const TempDir& dir, json cfg) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = testing::FreePort();
      cfg["dashboard_addr"] = "127.0.0.1:" + std::to_string(port);
      const std::string path = dir.file("config-" + std::to_string(attempt) + ".json");
      testing::WriteFile(path, cfg.dump());
      proc = std::make_unique<Process>(
          std::vector<std::string>{testing::AgentBinary(), "-config", path});
      AgentMetrics m;
      if (testing::WaitFor([&] { return fetchMetrics(port, m) || !proc->Running(); }, 30s) &&
          proc->Running()) {
        return;
      }
      if (proc->Stderr().find("dashboard server error") == std::string::npos) break;
    }
    ADD_FAILURE() << "agent did not start: " << proc->Stderr();
  }

  AgentMetrics Read() const {
    AgentMetrics m;
    EXPECT_TRUE(fetchMetrics(port, m)) << "no /api/metrics answer";
    return m;
  }
  // Waits until `cond` holds for what /api/metrics says.
  bool WaitFor(const std::function<bool(const AgentMetrics&)>& cond,
               std::chrono::milliseconds timeout) {
    return testing::WaitFor(
        [&] {
          AgentMetrics m;
          return fetchMetrics(port, m) && cond(m);
        },
        timeout);
  }

  Process& P() { return *proc; }
  int Port() const { return port; }

 private:
  int port = 0;
  std::unique_ptr<Process> proc;
};

// Ends with SIGTERM and expects the orderly stop.
inline void stopAgent(Agent& a) {
  a.P().Signal(SIGTERM);
  EXPECT_EQ(a.P().Wait(30s), 0) << a.P().Stderr();
  auto lines = a.P().StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(testing::StripLogPrefix(lines.back()), "stopped");
}

inline json baseConfig(const std::vector<std::string>& logs) {
  return json{
      {"logs", logs},
      {"endpoint", ""},  // blank: every batch counts as sent without a request
      {"start_at_end", false},
      {"poll_interval_ms", 50},
      {"batch_interval_sec", 1},
      {"batch_queue_size", 200},
      {"line_queue_size", 100000},
  };
}

// ---------------------------------------------------------------------------
// Writing lines

// Log lines of every kind the classifier knows, one after another.
inline std::string makeLine(uint64_t n) {
  static const char* const kinds[] = {
      "INFO GET /api/items HTTP/1.1\" 200 took=12ms",
      "ERROR GET /api/pay HTTP/1.1\" 503 upstream timeout",
      "WARN disk almost full latency=40ms",
      "ERROR connection refused by peer",
      "debug cache miss",
      "plain text without a level",
      "TRACE entering handler",
      "x ERR something failed",
  };
  return "2026-01-02 10:00:00 " + std::string(kinds[n % 8]) + " seq=" + std::to_string(n) + "\n";
}

// Appends lines to one file through an O_APPEND descriptor, as a logging
// application does; `Reopen` follows the path to a new file.
class LineWriter {
 public:
  explicit LineWriter(std::string path) : path(std::move(path)) { Reopen(); }
  ~LineWriter() {
    if (fd >= 0) close(fd);
  }
  void Reopen() {
    if (fd >= 0) close(fd);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
  }
  // Writes `count` lines in one write call.
  void Write(uint64_t count) {
    std::string chunk;
    for (uint64_t i = 0; i < count; ++i) chunk += makeLine(written + i);
    ASSERT_TRUE(sendFile(chunk));
    written += count;
  }
  uint64_t Written() const { return written; }
  int Fd() const { return fd; }

 private:
  bool sendFile(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(fd, s.data(), s.size());
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  std::string path;
  int fd = -1;
  uint64_t written = 0;
};

// A thread that writes `perTick` lines every `tick` until stopped.
class PacedWriter {
 public:
  PacedWriter(std::string path, uint64_t perTick, std::chrono::milliseconds tick)
      : w(std::move(path)), th([this, perTick, tick](std::stop_token st) {
          auto next = Clock::now();
          while (!st.stop_requested()) {
            w.Write(perTick);
            written.store(w.Written());
            next += tick;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~PacedWriter() { Stop(); }
  uint64_t Stop() {
    if (th.joinable()) {
      th.request_stop();
      th.join();
    }
    return w.Written();
  }
  uint64_t Written() const { return written.load(); }

 private:
  LineWriter w;
  std::atomic<uint64_t> written{0};
  std::jthread th;
};

}  // namespace
}  // namespace quellan
