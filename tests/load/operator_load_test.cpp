// The agent's dashboard under thousands of idle kept-alive connections.
#include <gtest/gtest.h>

#include "operator_fixture.h"

namespace quellan {
namespace {

// ---------------------------------------------------------------------------
// Load

// 5,000 connections that each ask once and then sit idle, against the 1,024
// limit: new clients are still answered within a second, the agent holds no
// more descriptors than the limit allows, and the tailer keeps following
// its file across rotations.
TEST(DashboardLoad, FiveThousandIdleKeptAliveConnections) {
  constexpr int kIdle = 5000;
  ASSERT_TRUE(testing::RaiseFileLimit(kIdle + 2048)) << "needs " << kIdle + 2048 << " descriptors";
  TempDir dir;
  const std::string log = dir.file("a.log");
  testing::WriteFile(log, "");
  ConfiguredAgent agent(dir, {{"logs", {log}}, {"start_at_end", false}, {"poll_interval_ms", 50}});
  ASSERT_TRUE(agent.ok) << agent.proc->Stderr();
  const std::string proc = "/proc/" + std::to_string(agent.proc->pid());

  std::vector<int> idle;
  const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < kIdle; ++i) {
    int fd = testing::ConnectLoopback(agent.port);
    ASSERT_GE(fd, 0) << i;
    testing::SendAll(fd, req);
    idle.push_back(fd);
  }
  // The agent has worked through the whole backlog: every connection has
  // its answer or was closed to make room. Until then a new client queues
  // behind thousands of accepts, which is not what this test measures.
  {
    std::vector<pollfd> waiting;
    for (int fd : idle) waiting.push_back({fd, POLLIN, 0});
    const auto deadline = Clock::now() + 180s;
    while (!waiting.empty() && Clock::now() < deadline) {
      if (poll(waiting.data(), waiting.size(), 200) < 0) break;
      std::erase_if(waiting, [](const pollfd& p) { return p.revents != 0; });
      for (auto& p : waiting) p.revents = 0;
    }
    ASSERT_TRUE(waiting.empty()) << waiting.size() << " connections never answered";
  }
  EXPECT_GE(CountEntries(proc + "/fd"), 1024u);

  double worst = 0;
  uint64_t rotationsLines = 0;
  for (int round = 0; round < 5; ++round) {
    // A rotation: the file moved away and a new one in its place.
    std::filesystem::rename(log, log + "." + std::to_string(round));
    testing::WriteFile(log, "INFO after rotation\nINFO after rotation\n");
    rotationsLines += 2;
    EXPECT_TRUE(testing::WaitFor(
        [&] { return testing::AgentLinesTotal(agent.port) == rotationsLines; }, 30s))
        << "round " << round << ": " << testing::AgentLinesTotal(agent.port) << " of "
        << rotationsLines;
    for (int i = 0; i < 10; ++i) {
      auto t0 = Clock::now();
      std::string r = testing::RawRequest(
          agent.port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s);
      double took = std::chrono::duration<double>(Clock::now() - t0).count();
      worst = std::max(worst, took);
      EXPECT_EQ(r.rfind("HTTP/1.1 200 ", 0), 0u) << "round " << round << " request " << i;
    }
  }
  const size_t agentFds = CountEntries(proc + "/fd");
  EXPECT_TRUE(
      testing::WaitFor([&] { return testing::AgentLinesTotal(agent.port) == rotationsLines; }, 30s))
      << testing::AgentLinesTotal(agent.port) << " of " << rotationsLines;
  std::printf(
      "5000 idle kept-alive connections: worst new-client answer %.3f s; agent holds %zu descriptors\n",
      worst, agentFds);
  EXPECT_LT(worst, 1.0);
  EXPECT_LE(agentFds, 1024u + 64u);
  for (int fd : idle) close(fd);
  agent.Stop();
}

}  // namespace
}  // namespace quellan
