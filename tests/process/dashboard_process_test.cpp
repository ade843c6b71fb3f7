// The dashboard in the built agent: a busy address, its routes, and the stop
// with an idle client connected.
#include <gtest/gtest.h>

#include "dashboard_fixture.h"

namespace quellan {
namespace {

// ---------------------------------------------------------------------------
// The dashboard in the built agent.

// A dashboard that cannot be served is a failed start: the stop is orderly,
// but the status says it failed, so that a supervisor sees it.
TEST(AgentDashboard, AddressInUseLogsTheErrorStopsInOrderAndEndsWithStatusOne) {
  testing::BusyPort holder;
  ASSERT_TRUE(holder.Listening());
  const std::string addr = holder.Addr();

  testing::Process p({testing::AgentBinary(), "-addr", addr, "-endpoint",
                      "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/ingest"});
  EXPECT_EQ(p.Wait(20s), 1) << p.Stderr();
  holder.Close();
  auto lines = p.StderrMessages();
  std::vector<std::string> tail(lines.end() - std::min<size_t>(3, lines.size()), lines.end());
  ASSERT_EQ(tail.size(), 3u) << p.Stderr();
  EXPECT_EQ(tail[0], "dashboard: http://" + addr);
  EXPECT_EQ(tail[1],
            "dashboard server error: listen tcp " + addr + ": bind: Address already in use");
  EXPECT_EQ(tail[2], "stopped");
}

TEST(AgentDashboard, ServesItsRoutesAndStopsWithAnIdleClientConnected) {
  const int port = testing::FreePort();
  testing::Process p({testing::AgentBinary(), "-addr", ":" + std::to_string(port), "-endpoint",
                      "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/ingest"});
  ASSERT_TRUE(p.WaitForStderr("dashboard: http://localhost:" + std::to_string(port)));
  ASSERT_TRUE(testing::WaitFor([&] { return roundTrip(port, "GET", "/").status == 200; }, 10s))
      << p.Stderr();
  Response m = roundTrip(port, "GET", "/api/metrics");
  ASSERT_TRUE(m.ok);
  json doc = json::parse(m.body);
  Response page = roundTrip(port, "GET", "/");
  EXPECT_NE(page.body.find(doc["collector_id"].get<std::string>()), std::string::npos);
  EXPECT_EQ(roundTrip(port, "GET", "/metrics").header("Content-Type"), "text/plain; charset=utf-8");

  Conn idle(port);
  ASSERT_TRUE(idle.Send(request("GET", "/metrics")));
  ASSERT_TRUE(idle.Read().ok);
  auto start = Clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0);
  EXPECT_LT(Clock::now() - start, 4s) << "an idle connection must not hold up the stop";
  ASSERT_FALSE(p.StderrMessages().empty());
  EXPECT_EQ(p.StderrMessages().back(), "stopped");
}

}  // namespace
}  // namespace quellan
