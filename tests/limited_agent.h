// The built agent on a configuration of its own, started as a test says:
// as another user, under soft limits, with its dashboard on a port the kernel
// chooses.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "configured_agent.h"
#include "test_util.h"

namespace quellan::testing {

using namespace std::chrono_literals;

// The agent on a configuration of its own, started as `setup` says. Its
// dashboard takes a port the kernel chooses, read from its start line.
class LimitedAgent {
 public:
  LimitedAgent(const TempDir& dir, nlohmann::json cfg, const ChildSetup& setup = {}) {
    cfg["dashboard_addr"] = "127.0.0.1:0";
    cfg["endpoint"] = "";  // every batch counts as sent without a request
    const std::string path = dir.file("agent.json");
    WriteFile(path, cfg.dump());
    EXPECT_EQ(chmod(path.c_str(), 0644), 0);
    proc = std::make_unique<Process>(
        std::vector<std::string>{AgentBinary(), "-config", path}, setup);
  }

  // Waits until the dashboard answers; false when the agent ended first.
  bool WaitServing(std::chrono::milliseconds timeout = 60s) {
    return WaitFor(
               [&] { return (Port() > 0 && Lines() != UINT64_MAX) || !proc->Running(); },
               timeout) &&
           proc->Running();
  }
  int Port() {
    if (port == 0) {
      const std::string prefix = "dashboard: http://127.0.0.1:";
      for (const auto& m : proc->StderrMessages())
        if (m.rfind(prefix, 0) == 0) port = std::atoi(m.c_str() + prefix.size());
    }
    return port;
  }
  // lines_total; UINT64_MAX without an answer.
  uint64_t Lines() { return AgentLinesTotal(Port()); }
  bool WaitLines(uint64_t atLeast, std::chrono::milliseconds timeout = 60s) {
    return WaitFor(
        [&] {
          uint64_t n = Lines();
          return n != UINT64_MAX && n >= atLeast;
        },
        timeout);
  }
  // A counter of /api/metrics; UINT64_MAX without an answer.
  uint64_t Counter(const std::string& name) {
    std::string raw = HttpGet(Port(), "/api/metrics");
    size_t at = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 200 ", 0) != 0 || at == std::string::npos) return UINT64_MAX;
    nlohmann::json j = nlohmann::json::parse(raw.substr(at + 4), nullptr, false);
    if (!j.is_object() || !j.contains("counters")) return UINT64_MAX;
    return j["counters"].value(name, uint64_t{0});
  }
  void Stop() {
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(60s), 0) << proc->Stderr();
    auto m = proc->StderrMessages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), "stopped") << proc->Stderr();
  }
  pid_t Pid() const { return proc->pid(); }
  // The "/api/files" list; empty without an answer.
  nlohmann::json Files() {
    std::string raw = HttpGet(Port(), "/api/files");
    size_t at = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 200 ", 0) != 0 || at == std::string::npos) return nlohmann::json::array();
    nlohmann::json j = nlohmann::json::parse(raw.substr(at + 4), nullptr, false);
    return j.is_array() ? j : nlohmann::json::array();
  }
  // A line "name N" of "/metrics"; UINT64_MAX when absent.
  uint64_t Exposed(const std::string& name) {
    std::string raw = HttpGet(Port(), "/metrics");
    size_t at = raw.find("\n" + name + " ");
    if (raw.rfind("HTTP/1.1 200 ", 0) != 0 || at == std::string::npos) return UINT64_MAX;
    return std::strtoull(raw.c_str() + at + name.size() + 2, nullptr, 10);
  }

  std::unique_ptr<Process> proc;

 private:
  int port = 0;
};

// The user a process runs as; -1 when it cannot be told.
inline uid_t runningAs(pid_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

// Runs as root: the agent runs as nobody, whom permissions bind. Otherwise
// the agent runs as the test's own user, bound all the same.
inline bool unprivilegedSetup(ChildSetup& setup, std::string& why) {
  if (geteuid() != 0) return true;
  if (!CanRunAs(kNobodyUid, kNobodyGid, AgentBinary())) {
    why = "running as root, and cannot run " + AgentBinary() + " as nobody";
    return false;
  }
  setup.switchUser = true;
  return true;
}

}  // namespace quellan::testing
