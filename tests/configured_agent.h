// The built agent started on a config file that a test may rewrite and
// reload, and the figures such tests read back from its dashboard.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_util.h"

namespace quellan::testing {

// lines_total and dropped_lines_total from /api/metrics; false without an answer.
inline bool AgentCounters(int port, uint64_t& lines, uint64_t& dropped) {
  std::string raw = RawRequest(port,
                               "GET /api/metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t body = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 200 ", 0) != 0 || body == std::string::npos) return false;
  auto j = nlohmann::json::parse(raw.substr(body + 4), nullptr, false);
  if (!j.is_object()) return false;
  lines = j["counters"].value("lines_total", uint64_t{0});
  dropped = j["counters"].value("dropped_lines_total", uint64_t{0});
  return true;
}

// lines_total; UINT64_MAX without an answer.
inline uint64_t AgentLinesTotal(int port) {
  uint64_t l = 0, d = 0;
  return AgentCounters(port, l, d) ? l : UINT64_MAX;
}

// Entries of a directory such as /proc/<pid>/fd or /proc/<pid>/task.
inline size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

class ConfiguredAgent {
 public:
  ConfiguredAgent(const TempDir& dir, nlohmann::json cfg) : path(dir.file("agent.json")) {
    using namespace std::chrono_literals;
    for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
      port = FreePort();
      cfg["dashboard_addr"] = "127.0.0.1:" + std::to_string(port);
      cfg["endpoint"] = "";  // every batch counts as sent without a request
      current = cfg;
      WriteFile(path, cfg.dump());
      proc = std::make_unique<Process>(std::vector<std::string>{AgentBinary(), "-config", path});
      ok = WaitFor([&] { return AgentLinesTotal(port) != UINT64_MAX || !proc->Running(); }, 30s) &&
           proc->Running();
    }
  }
  // Writes `cfg` (the dashboard address kept unless it names one), sends
  // SIGHUP and waits for the outcome line; true for "reloaded".
  bool Reload(nlohmann::json cfg) {
    if (!cfg.contains("dashboard_addr")) cfg["dashboard_addr"] = current["dashboard_addr"];
    if (!cfg.contains("endpoint")) cfg["endpoint"] = "";
    WriteFile(path, cfg.dump());
    return ReloadRaw(cfg.dump()) && (current = cfg, true);
  }
  // The running configuration with other `logs`, reloaded.
  bool ReloadLogs(const nlohmann::json& logs) {
    nlohmann::json cfg = current;
    cfg["logs"] = logs;
    return Reload(cfg);
  }
  bool ReloadRaw(const std::string& text) {
    using namespace std::chrono_literals;
    WriteFile(path, text);
    const size_t before = outcomes();
    proc->Signal(SIGHUP);
    EXPECT_TRUE(WaitFor([&] { return outcomes() > before; }, 30s)) << proc->Stderr();
    auto m = proc->StderrMessages();
    for (auto it = m.rbegin(); it != m.rend(); ++it) {
      if (it->rfind("reloaded configuration from ", 0) == 0) return true;
      if (it->rfind("reload failed: ", 0) == 0) return false;
    }
    return false;
  }
  size_t outcomes() const {
    size_t n = 0;
    for (const auto& m : proc->StderrMessages()) {
      n += m.rfind("reloaded configuration from ", 0) == 0 || m.rfind("reload failed: ", 0) == 0;
    }
    return n;
  }
  std::string ProcDir() const { return "/proc/" + std::to_string(proc->pid()); }
  void Stop() {
    using namespace std::chrono_literals;
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(30s), 0) << proc->Stderr();
    EXPECT_EQ(proc->StderrMessages().back(), "stopped");
  }

  std::string path;
  nlohmann::json current;
  int port = 0;
  bool ok = false;
  std::unique_ptr<Process> proc;
};

}  // namespace quellan::testing
