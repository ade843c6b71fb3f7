// The built agent against malformed dashboard requests and log paths that are
// a FIFO or a device.
#include <gtest/gtest.h>

#include "fault_fixture.h"

namespace quellan {
namespace {

// Malformed and oversized requests get a 4xx or a closed connection; the agent
// stays up and keeps answering.
TEST(DashboardAbuse, MalformedRequestsGetA4xxOrAClose) {
  TempDir dir;
  Agent agent(dir, baseConfig({}));
  ASSERT_TRUE(agent.P().Running());
  const std::string big(2 << 20, 'a');  // past the server's 1 MiB header limit
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n"},
      {"no target", "GET\r\n\r\n"},
      {"bad version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n"},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"NUL in target", std::string("GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n", 31)},
      {"NUL in header", std::string("GET / HTTP/1.1\r\nHost: x\0y\r\n\r\n", 29)},
      {"NUL bytes only", std::string(64, '\0')},
      {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"relative target", "GET api/metrics HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"huge length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n"},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"},
      {"huge path", "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"many headers",
       [] {
         std::string s = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 100000; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
         return s + "\r\n";
       }()},
      {"endless header line", "GET / HTTP/1.1\r\nX-Long: " + big},
      {"control bytes", "GET /\x01\x7f HTTP/1.1\r\nHost: \x1b[31m\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = testing::ConnectLoopback(agent.Port());
    ASSERT_GE(fd, 0);
    testing::SendAll(fd, c.bytes);  // the server may stop reading and close early
    shutdown(fd, SHUT_WR);
    bool closed = false;
    std::string answer = testing::ReadUntilClosed(fd, 10s, closed);
    close(fd);
    EXPECT_TRUE(closed) << "connection still open after 10 s";
    std::printf("%-22s %s\n", c.name, answer.empty() ? "closed" : answer.substr(9, 3).c_str());
    if (!answer.empty()) {
      ASSERT_GE(answer.size(), 12u) << answer;
      EXPECT_EQ(answer.substr(0, 9), "HTTP/1.1 ") << answer.substr(0, 80);
      EXPECT_EQ(answer[9], '4') << answer.substr(0, 80);
    }
    ASSERT_TRUE(agent.P().Running()) << agent.P().Stderr();
  }
  // A path long but within the limit is just another path: the page.
  // Appended rather than "/" + std::string(...): g++ 12 at -O3 reports a false
  // -Wrestrict overlap in that operator+.
  std::string longPath = std::string("/").append(64 << 10, 'p');
  EXPECT_EQ(httpGet(agent.Port(), longPath).rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_EQ(httpGet(agent.Port(), "/api/metrics").rfind("HTTP/1.1 200 ", 0), 0u);
  stopAgent(agent);
}

// A log path that someone turned into a FIFO, or pointed at a device, must not
// hold up the orderly stop; a regular file beside it is still followed.
TEST(HostileLogPaths, FifoAndDeviceNeitherBlockNorStopTheAgent) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.log"), zero = dir.file("zero.log"),
                    log = dir.file("app.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  testing::WriteFile(log, "INFO one\nERROR two\n");
  Agent agent(dir, baseConfig({fifo, zero, log}));
  ASSERT_TRUE(agent.P().Running());
  ASSERT_TRUE(agent.WaitFor([](const AgentMetrics& m) { return m["lines_total"] == 2; }, 20s));
  ASSERT_TRUE(agent.P().WaitForStderr("[tail] open " + fifo + ": not a regular file"));
  ASSERT_TRUE(agent.P().WaitForStderr("[tail] open " + zero + ": not a regular file"));
  auto t0 = Clock::now();
  stopAgent(agent);
  EXPECT_LT(Clock::now() - t0, 6s);
}

}  // namespace
}  // namespace quellan
