// The built agent with backpressure "pause": catch-up, an overloaded writer,
// rotation and stop while the reader waits for room.
#include <gtest/gtest.h>

#include "restart_fixture.h"

namespace quellan {
namespace {

// ---------------------------------------------------------------------------
// backpressure "pause"

// Catch-up of a 2,000,000-line file from its start with a small queue: every
// line counted, none dropped.
TEST(AgentPause, CatchUpCountsEveryLine) {
  constexpr uint64_t kLines = 2'000'000;
  TempDir dir;
  const std::string log = dir.file("app.log");
  {
    Writer w(log);
    for (uint64_t i = 0; i < kLines; i += 10000) w.Write(10000);
  }
  json cfg = config({log}, "");
  cfg["backpressure"] = "pause";
  cfg["line_queue_size"] = 5000;
  auto t0 = Clock::now();
  AgentRun r(dir, cfg, "pause");
  ASSERT_TRUE(r.WaitAccounted(kLines, 300s)) << r.P().Stderr();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(r.Counter("lines_total"), kLines);
  EXPECT_EQ(r.Counter("dropped_lines_total"), 0u);
  std::printf("pause catch-up: %llu lines in %.2f s (%.0f lines/s, start-up included)\n",
              static_cast<unsigned long long>(kLines), secs, static_cast<double>(kLines) / secs);
  r.Stop();
}

// A writer far faster than the agent classifies (the agent on one CPU, the
// writer flat out): nothing is dropped, and once the writer stops the agent
// catches up with every line.
TEST(AgentPause, OverloadedWriterDropsNothing) {
  TempDir dir;
  const std::string log = dir.file("app.log");
  testing::WriteFile(log, "");
  json cfg = config({log}, "");
  cfg["backpressure"] = "pause";
  cfg["line_queue_size"] = 5000;
  cfg["dashboard_addr"] = "127.0.0.1:" + std::to_string(testing::FreePort());
  testing::WriteFile(dir.file("one-cpu.json"), cfg.dump());
  const int port = std::stoi(cfg["dashboard_addr"].get<std::string>().substr(10));
  Process agent(
      {"/usr/bin/taskset", "-c", "0", testing::AgentBinary(), "-config", dir.file("one-cpu.json")});
  ASSERT_TRUE(testing::WaitFor([&] { return counters(port).count("_ok") > 0; }, 30s))
      << agent.Stderr();
  Writer w(log);
  const auto start = Clock::now();
  while (Clock::now() < start + 8s && w.Written() < 6'000'000) w.Write(1000);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t written = w.Written();
  const auto c = counters(port);
  const uint64_t atStop = c.count("lines_total") ? c.at("lines_total") : 0;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto m = counters(port);
        return m["lines_total"] + m["dropped_lines_total"] >= written;
      },
      120s));
  auto m = counters(port);
  EXPECT_EQ(m["lines_total"], written);
  EXPECT_EQ(m["dropped_lines_total"], 0u);
  std::printf("overload: %llu lines written in %.2f s, %llu counted when the writer stopped\n",
              static_cast<unsigned long long>(written), secs,
              static_cast<unsigned long long>(atStop));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
}

// A rotation while the reader waits for room loses nothing: the file renamed
// away is still held and read to its end, then the new one is read.
TEST(AgentPause, RotationWhilePausedLosesNothing) {
  TempDir dir;
  const std::string log = dir.file("app.log");
  Writer w(log);
  for (int i = 0; i < 100; ++i) w.Write(10000);  // 1 M lines
  json cfg = config({log}, "");
  cfg["backpressure"] = "pause";
  cfg["line_queue_size"] = 1000;
  AgentRun r(dir, cfg, "pause");
  ASSERT_TRUE(r.WaitAccounted(50000)) << r.P().Stderr();
  ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
  w.Reopen();
  w.Write(1000);
  ASSERT_LT(r.Accounted(), 1'000'000u) << "the catch-up was over before the rotation";
  const uint64_t written = w.Written();
  ASSERT_TRUE(r.WaitAccounted(written, 120s)) << r.P().Stderr();
  EXPECT_FALSE(testing::WaitFor([&] { return r.Accounted() > written; }, 1500ms));
  EXPECT_EQ(r.Counter("lines_total"), written);
  EXPECT_EQ(r.Counter("dropped_lines_total"), 0u);
  r.Stop();
}

// SIGTERM while the reader waits for room: the stop comes within a second,
// and with a state file the next run reads what the first did not count.
TEST(AgentPause, StopsPromptlyAndTheRestComesNextRun) {
  TempDir dir;
  const std::string log = dir.file("app.log"), state = dir.file("state.json");
  Writer w(log);
  for (int i = 0; i < 100; ++i) w.Write(10000);  // 1 M lines
  json cfg = config({log}, state);
  cfg["backpressure"] = "pause";
  cfg["line_queue_size"] = 1000;
  {
    AgentRun r(dir, cfg, "run1");
    ASSERT_TRUE(r.WaitAccounted(50000)) << r.P().Stderr();
    ASSERT_LT(r.Accounted(), 1'000'000u) << "the catch-up was over before the stop";
    EXPECT_EQ(r.Counter("dropped_lines_total"), 0u);
    auto t0 = Clock::now();
    r.P().Signal(SIGTERM);
    EXPECT_EQ(r.P().Wait(10s), 0);
    const auto took = Clock::now() - t0;
    EXPECT_LT(took, kPromptStop) << std::chrono::duration<double>(took).count() << " s";
    std::printf("stop while paused: %.3f s\n", std::chrono::duration<double>(took).count());
  }
  const uint64_t counted1 = linesUpTo(log, recordedOffset(state, log));
  EXPECT_LT(counted1, 1'000'000u);
  AgentRun r2(dir, cfg, "run2");
  const uint64_t written = w.Written();
  ASSERT_TRUE(r2.WaitAccounted(written - counted1, 120s)) << r2.P().Stderr();
  EXPECT_FALSE(testing::WaitFor([&] { return r2.Accounted() > written - counted1; }, 1500ms));
  EXPECT_EQ(counted1 + r2.Accounted(), written);
  EXPECT_EQ(r2.Counter("dropped_lines_total"), 0u);
  r2.Stop();
}

}  // namespace
}  // namespace quellan
