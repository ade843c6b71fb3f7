// The built agent on many files: 400 under a soft descriptor limit, and
// logrotate in create mode with a late reopen.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "fault_fixture.h"

namespace quellan {
namespace {

// ---------------------------------------------------------------------------
// Many files

// Started under systemd's default soft limit of 1,024 descriptors (the hard
// limit higher), the agent takes what the hard limit allows and reads all of
// 400 files, named one by one and through a pattern.
TEST(ManyFiles, FourHundredFilesUnderASoftLimitOf1024AreAllRead) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 4096) GTEST_SKIP() << "the hard descriptor limit is too low";
  for (bool pattern : {false, true}) {
    SCOPED_TRACE(pattern ? "pattern" : "literal paths");
    TempDir dir;
    std::vector<std::string> logs;
    for (int i = 0; i < 400; ++i) {
      std::string p = dir.file(fmt::format("f{}.log", i));
      testing::WriteFile(p, makeLine(2 * i) + makeLine(2 * i + 1));
      logs.push_back(p);
    }
    json cfg = baseConfig(pattern ? std::vector<std::string>{dir.file("f*.log")} : logs);
    rlimit low = saved;
    low.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    Agent agent(dir, cfg);  // inherits the soft limit of 1,024
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(agent.P().Running());
    ASSERT_TRUE(agent.WaitFor([](const AgentMetrics& m) { return m["lines_total"] >= 800; }, 30s))
        << agent.Read()["lines_total"] << "\n"
        << agent.P().Stderr();
    for (int i = 0; i < 400; i += 7) testing::AppendFile(logs[i], makeLine(1000 + i));
    ASSERT_TRUE(agent.WaitFor([](const AgentMetrics& m) { return m["lines_total"] >= 858; }, 30s));
    EXPECT_FALSE(agent.WaitFor([](const AgentMetrics& m) { return m["lines_total"] != 858; }, 1s));
    EXPECT_EQ(agent.P().Stderr().find("Too many open files"), std::string::npos)
        << agent.P().Stderr();
    std::string files = httpGet(agent.Port(), "/api/files");
    size_t body = files.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    json doc = json::parse(files.substr(body + 4));
    EXPECT_EQ(doc.size(), 400u);
    std::string prom = httpGet(agent.Port(), "/metrics");
    EXPECT_NE(testing::TodaysExposition(prom).find("\nfiles_followed 400\nfiles_waiting 0\n"),
              std::string::npos)
        << prom;
    stopAgent(agent);
  }
}

// logrotate in create mode against the running agent, with an application
// that keeps writing to its old descriptor until it is told to reopen: every
// line is counted once.
TEST(ManyFiles, LogrotateCreateWithALateReopenLosesNothing) {
  const char* logrotate = "/usr/sbin/logrotate";
  if (access(logrotate, X_OK) != 0) GTEST_SKIP() << "logrotate is not installed";
  TempDir dir;
  const std::string log = dir.file("app.log"), conf = dir.file("lr.conf"),
                    state = dir.file("lr.state");
  testing::WriteFile(conf, log + " {\n  rotate 5\n  create\n  nocompress\n}\n");
  ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
  testing::WriteFile(log, "");
  Agent agent(dir, baseConfig({log}));
  ASSERT_TRUE(agent.P().Running());
  LineWriter w(log);
  for (int round = 1; round <= 3; ++round) {
    w.Write(100);
    std::string cmd = std::string(logrotate) + " -f -s '" + state + "' '" + conf + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(agent.WaitFor(
        [&](const AgentMetrics& m) { return m["rotate_events_total"] >= uint64_t(round); }, 20s));
    w.Write(100);  // the application has not reopened yet
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * round));
    w.Write(100);
    w.Reopen();  // the postrotate signal arrives
  }
  w.Write(100);
  const uint64_t written = w.Written();
  ASSERT_TRUE(
      agent.WaitFor([&](const AgentMetrics& m) { return m["lines_total"] >= written; }, 30s))
      << agent.Read()["lines_total"] << " of " << written;
  EXPECT_FALSE(
      agent.WaitFor([&](const AgentMetrics& m) { return m["lines_total"] != written; }, 1s));
  EXPECT_EQ(agent.Read()["rotate_events_total"], 3u);
  stopAgent(agent);
}

}  // namespace
}  // namespace quellan
