// The built agent against hostile files and texts around its configuration:
// nothing it opens for its configuration, secrets or state holds its main
// thread, and no secret comes back in an error. Every child has a deadline and
// is killed by its destructor when it runs past it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "configured_agent.h"
#include "test_util.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Process;
using testing::TempDir;

// `-check` on `config`, its standard output in `out` (read after the exit).
Process* startCheck(const TempDir& dir, const std::string& config, const std::string& out) {
  return new Process({"/bin/sh", "-c",
                      "exec '" + testing::AgentBinary() + "' -check -config '" + config +
                          "' -addr 127.0.0.1:" + std::to_string(testing::FreePort()) + " >'" +
                          out + "'"},
                     dir.path());
}

json baseConfig(const TempDir& dir) {
  testing::WriteFile(dir.file("a.log"), "INFO one\n");
  return json{{"logs", {dir.file("a.log")}},
              {"endpoint", ""},
              {"dashboard_addr", "127.0.0.1:" + std::to_string(testing::FreePort())}};
}

// A dashboard token file that is a FIFO with no writer: a start and -check end
// at once with the reason, and a reload that finds one fails and leaves the
// running agent as it was, answering a stop at once.
TEST(HostileInput, FifoTokenFileNeverHoldsTheMainThread) {
  TempDir dir;
  const std::string fifo = dir.file("token.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  json cfg = baseConfig(dir);
  cfg["dashboard_token_file"] = fifo;
  testing::WriteFile(dir.file("fifo.json"), cfg.dump());
  const std::string want = "dashboard_token_file: " + fifo + ": not a regular file";
  {
    SCOPED_TRACE("start");
    Process p({testing::AgentBinary(), "-config", dir.file("fifo.json")}, dir.path());
    EXPECT_EQ(p.Wait(10s), 1) << p.Stderr();
    EXPECT_NE(p.Stderr().find(want), std::string::npos) << p.Stderr();
  }
  {
    SCOPED_TRACE("-check");
    std::unique_ptr<Process> p(startCheck(dir, dir.file("fifo.json"), dir.file("check.out")));
    EXPECT_EQ(p->Wait(10s), 1) << p->Stderr();
    EXPECT_NE(p->Stderr().find(want), std::string::npos) << p->Stderr();
    EXPECT_EQ(json::parse(testing::ReadFile(dir.file("check.out")))["dashboard_token_file"], fifo);
  }
  {
    SCOPED_TRACE("reload");
    const std::string token = dir.file("token");
    testing::WriteFile(token, "s3cret-token\n");
    json good = baseConfig(dir);
    good["dashboard_token_file"] = token;
    testing::WriteFile(dir.file("good.json"), good.dump());
    Process agent({testing::AgentBinary(), "-config", dir.file("good.json")}, dir.path());
    ASSERT_TRUE(agent.WaitForStderr("dashboard: http://")) << agent.Stderr();
    ASSERT_EQ(::unlink(token.c_str()), 0);
    ASSERT_EQ(mkfifo(token.c_str(), 0600), 0);
    agent.Signal(SIGHUP);
    EXPECT_TRUE(agent.WaitForStderr("reload failed: dashboard_token_file: " + token +
                                    ": not a regular file"))
        << agent.Stderr();
    EXPECT_TRUE(agent.Running());
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(10s), 0) << agent.Stderr();
    EXPECT_EQ(agent.StderrMessages().back(), "stopped");
  }
}

// An endpoint whose password holds a character JSON does not allow: the
// decode error names the place and the reason, never the password, at a start,
// in -check and in a failed reload.
TEST(HostileInput, DecodeErrorAfterAPasswordDoesNotShowIt) {
  TempDir dir;
  json cfg = baseConfig(dir);
  std::string text = cfg.dump();
  text.insert(text.size() - 1, ",\"endpoint\":\"http://u:hunter2\t@127.0.0.1:9/\"");
  testing::WriteFile(dir.file("bad.json"), text);
  {
    SCOPED_TRACE("start");
    Process p({testing::AgentBinary(), "-config", dir.file("bad.json")}, dir.path());
    EXPECT_EQ(p.Wait(10s), 1) << p.Stderr();
    EXPECT_NE(p.Stderr().find("config load error: "), std::string::npos) << p.Stderr();
    EXPECT_NE(p.Stderr().find("invalid string: control character U+0009"), std::string::npos)
        << p.Stderr();
    EXPECT_EQ(p.Stderr().find("hunter2"), std::string::npos) << p.Stderr();
  }
  {
    SCOPED_TRACE("-check");
    std::unique_ptr<Process> p(startCheck(dir, dir.file("bad.json"), dir.file("check.out")));
    EXPECT_EQ(p->Wait(10s), 1) << p->Stderr();
    EXPECT_NE(p->Stderr().find("invalid string"), std::string::npos) << p->Stderr();
    EXPECT_EQ(p->Stderr().find("hunter2"), std::string::npos) << p->Stderr();
    EXPECT_EQ(testing::ReadFile(dir.file("check.out")).find("hunter2"), std::string::npos);
  }
  {
    SCOPED_TRACE("reload");
    testing::ConfiguredAgent agent(dir, baseConfig(dir));
    ASSERT_TRUE(agent.ok) << agent.proc->Stderr();
    EXPECT_FALSE(agent.ReloadRaw(text));
    EXPECT_NE(agent.proc->Stderr().find("reload failed: "), std::string::npos);
    EXPECT_EQ(agent.proc->Stderr().find("hunter2"), std::string::npos) << agent.proc->Stderr();
    agent.Stop();
  }
}

// -check names a log path that a start will not read: a FIFO or a device.
TEST(HostileInput, CheckListsALogPathThatIsNotARegularFile) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  json cfg = baseConfig(dir);
  cfg["logs"] = {fifo, "/dev/null"};
  testing::WriteFile(dir.file("c.json"), cfg.dump());
  std::unique_ptr<Process> p(startCheck(dir, dir.file("c.json"), dir.file("check.out")));
  EXPECT_EQ(p->Wait(10s), 1) << p->Stderr();
  EXPECT_NE(p->Stderr().find("log path " + fifo + ": not a regular file"), std::string::npos)
      << p->Stderr();
  EXPECT_NE(p->Stderr().find("log path /dev/null: not a regular file"), std::string::npos)
      << p->Stderr();
  EXPECT_NE(p->Stderr().find("check: 2 problems found"), std::string::npos) << p->Stderr();
}

// -check reads the TLS files as the shipper opens them: a FIFO is a problem
// named at once, not a wait for a writer.
TEST(HostileInput, CheckNamesATLSFileThatIsAFifo) {
  TempDir dir;
  const std::string fifo = dir.file("ca.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  json cfg = baseConfig(dir);
  cfg["endpoint"] = "https://127.0.0.1:9/ingest";
  cfg["ca_file"] = fifo;
  testing::WriteFile(dir.file("c.json"), cfg.dump());
  std::unique_ptr<Process> p(startCheck(dir, dir.file("c.json"), dir.file("check.out")));
  EXPECT_EQ(p->Wait(10s), 1) << p->Stderr();
  EXPECT_NE(p->Stderr().find("ca_file " + fifo + ": not a regular file"), std::string::npos)
      << p->Stderr();
  // Named once, not again by the pass-phrase check.
  const std::string err = p->Stderr();
  EXPECT_EQ(err.find("ca_file", err.find("ca_file " + fifo + ": ") + 8), std::string::npos) << err;
}

// Two agents on one state file: the second refuses to start with one line
// naming the first, which goes on and keeps its positions; once the first has
// ended, even by SIGKILL, the file can be taken again.
TEST(HostileInput, SecondAgentOnOneStateFileRefusesToStart) {
  TempDir dir;
  json cfg = baseConfig(dir);
  cfg["state_file"] = dir.file("state.json");
  cfg["batch_interval_sec"] = 1;
  cfg["start_at_end"] = false;
  testing::ConfiguredAgent first(dir, cfg);
  ASSERT_TRUE(first.ok) << first.proc->Stderr();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::AgentLinesTotal(first.port) == 1; }, 20s));

  json other = cfg;
  other["dashboard_addr"] = "127.0.0.1:" + std::to_string(testing::FreePort());
  testing::WriteFile(dir.file("other.json"), other.dump());
  {
    Process second({testing::AgentBinary(), "-config", dir.file("other.json")}, dir.path());
    EXPECT_EQ(second.Wait(10s), 1) << second.Stderr();
    auto m = second.StderrMessages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), "state_file " + dir.file("state.json") +
                            " is in use: held by another agent, process " +
                            std::to_string(first.proc->pid()) + " (" + dir.file("state.json") +
                            ".lock); not starting");
  }
  EXPECT_TRUE(first.proc->Running());
  testing::AppendFile(dir.file("a.log"), "INFO two\n");
  EXPECT_TRUE(testing::WaitFor([&] { return testing::AgentLinesTotal(first.port) == 2; }, 20s));
  first.proc->Signal(SIGKILL);
  EXPECT_EQ(first.proc->Wait(10s), 128 + SIGKILL);

  Process again({testing::AgentBinary(), "-config", dir.file("other.json")}, dir.path());
  EXPECT_TRUE(again.WaitForStderr("dashboard: http://")) << again.Stderr();
  EXPECT_TRUE(again.Running());
  EXPECT_EQ(again.Stderr().find("in use"), std::string::npos) << again.Stderr();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(10s), 0) << again.Stderr();
}

}  // namespace
}  // namespace quellan
