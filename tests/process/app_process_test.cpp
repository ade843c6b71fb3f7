// The agent as a whole process: exit statuses, start-up lines, ordered shutdown.
#include "agent/agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

#include "test_util.h"
#include "agent/pipeline_options.h"
#include "agent/version.h"
#include "config/decoder.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::StripLogPrefix;
using testing::TempDir;

// Arguments that keep a test agent off the default ports.
std::vector<std::string> agentArgs(std::vector<std::string> extra) {
  std::vector<std::string> a = {
      testing::AgentBinary(), "-addr", "127.0.0.1:" + std::to_string(testing::FreePort()),
      "-endpoint", "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/ingest"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(Agent, HelpAndMalformedCommandLine) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  } cases[] = {
      {{"-h"}, 0, "Usage of "},
      {{"--help"}, 0, "Usage of "},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-logs"}, 2, "flag needs an argument: -logs"},
      {{"-config", "/nonexistent", "-h"}, 0, "Usage of "},  // nothing is read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {testing::AgentBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv);
    EXPECT_EQ(p.Wait(), c.status);
    auto lines = p.StderrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind(c.firstLine, 0), 0u) << lines[0];
    EXPECT_EQ(lines.back(), "    \tprint the version and exit");
  }
}

// The version line on standard output, the project version and the commit it was
// built from, and nothing else on either stream; no file is read.
TEST(Agent, VersionOption) {
  for (std::string args : {"-version", "--version -config /nonexistent"}) {
    SCOPED_TRACE(args);
    FILE* f = popen((testing::AgentBinary() + " " + args + " 2>&1").c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    int status = pclose(f);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, versionLine() + "\n");
  }
  // "quellan X.Y.Z (commit)": 12 hex digits, with "-dirty" for uncommitted changes, or "unknown".
  std::string line = versionLine();
  ASSERT_EQ(line.rfind("quellan ", 0), 0u) << line;
  size_t open = line.find(" (");
  ASSERT_NE(open, std::string::npos) << line;
  std::string version = line.substr(8, open - 8);
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << line;
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << line;
  ASSERT_EQ(line.back(), ')') << line;
  std::string commit = line.substr(open + 2, line.size() - open - 3);
  if (commit != "unknown") {
    if (commit.ends_with("-dirty")) commit.resize(commit.size() - 6);
    EXPECT_EQ(commit.size(), 12u) << line;
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
  }
}

TEST(Agent, ConfigLoadErrorsExitOne) {
  TempDir dir;
  testing::WriteFile(dir.file("empty.json"), "");
  testing::WriteFile(dir.file("garbage.json"), std::string("\x7f"
                                                           "ELF\x02\x01\x01\x00\xff\xfe",
                                                           10));
  testing::WriteFile(dir.file("string.json"), R"({"poll_interval_ms": "250"})");
  testing::WriteFile(dir.file("nested.json"), std::string(1 << 20, '['));
  {
    // 100 MB of one long, well-formed string value: read whole, decoded, rejected for its type.
    std::string big = "{\"retry_max\": \"" + std::string(100 << 20, 'x') + "\"}";
    testing::WriteFile(dir.file("big.json"), big);
  }
  testing::WriteFile(dir.file("noread.json"), "{}");
  chmod(dir.file("noread.json").c_str(), 0);
  bool root = geteuid() == 0;  // root reads files whatever their mode
  struct {
    std::string file;
    std::string want;
  } cases[] = {
      {"missing.json",
       "config load error: open " + dir.file("missing.json") + ": No such file or directory"},
      {"empty.json", "config load error: "},
      {"garbage.json", "config load error: "},
      {"string.json", "config load error: "},
      {"nested.json", "config load error: "},
      {"big.json", "config load error: "},
      {".", "config load error: read " + dir.file(".") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Process p(agentArgs({"-config", dir.file(c.file)}));
    EXPECT_EQ(p.Wait(60s), 1);
    auto m = p.StderrMessages();
    ASSERT_EQ(m.size(), 1u) << p.Stderr().substr(0, 500);
    EXPECT_EQ(m[0].rfind(c.want, 0), 0u) << m[0].substr(0, 300);
  }
  if (!root) {
    Process p(agentArgs({"-config", dir.file("noread.json")}));
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Stderr().find("Permission denied"), std::string::npos);
  }
}

TEST(Agent, MissingLogsThenOrderlyStop) {
  Process p(agentArgs({"-logs", ","}));
  ASSERT_TRUE(p.WaitForStderr("dashboard: "));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  auto m = p.StderrMessages();
  ASSERT_GE(m.size(), 4u);
  EXPECT_EQ(m[0], "no logs configured. Use -logs or config.json (field: logs).");
  EXPECT_EQ(m[1], "example: -logs \"./examples/app.log\"");
  EXPECT_EQ(m.back(), "stopped");
  for (const auto& l : p.StderrLines()) EXPECT_NE(StripLogPrefix(l), "") << "unprefixed: " << l;
}

TEST(Agent, SigintStopsWithStatusZero) {
  TempDir dir;
  testing::WriteFile(dir.file("a.log"), "INFO hello\n");
  Process p(agentArgs({"-logs", dir.file("a.log")}));
  ASSERT_TRUE(p.WaitForStderr("dashboard: "));
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  auto m = p.StderrMessages();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back(), "stopped");
  for (const auto& line : m) EXPECT_EQ(line.find("no logs configured"), std::string::npos);
}

TEST(Agent, SigintStopsEvenWhenStartedWithSigintIgnored) {
  // What a shell does for a background job: SIGINT ignored, inherited across exec.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old);
  Process p(agentArgs({"-logs", ","}));
  sigaction(SIGINT, &old, nullptr);
  ASSERT_TRUE(p.WaitForStderr("dashboard: "));
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.StderrMessages().back(), "stopped");
}

TEST(Agent, NonUTF8ArgumentsAreTakenAsBytes) {
  TempDir dir;
  Process p(agentArgs({"-logs", dir.file("\xff\xfe.log"), "-endpoint", "\xc3\x28"}));
  ASSERT_TRUE(p.WaitForStderr("dashboard: "));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.StderrMessages().back(), "stopped");
}

TEST(Agent, SecondSignalEndsAtOnceWithStatusOne) {
  // Two different signals, so that both are pending at once (two of the same
  // kind would merge into one): the watcher takes the first, then the second
  // at once, while the main thread is still shutting down.
  Process p(agentArgs({"-logs", ","}));
  ASSERT_TRUE(p.WaitForStderr("dashboard: "));
  p.Signal(SIGTERM);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 1);
  for (const auto& m : p.StderrMessages()) EXPECT_NE(m, "stopped");
}

}  // namespace
}  // namespace quellan
