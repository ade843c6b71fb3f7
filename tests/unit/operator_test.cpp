// The dashboard server's hardening, in this process: its connection limit,
// idle time-out, Transfer-Encoding check and bearer token.
#include <gtest/gtest.h>

#include "operator_fixture.h"

namespace quellan {
namespace {

// ---------------------------------------------------------------------------
// Dashboard server hardening, in this process

class Served {
 public:
  Served(HttpHandler h, HttpLimits limits)
      : server(std::make_unique<HttpServer>("127.0.0.1:0", std::move(h), limits)) {
    thread = std::thread([this] { (void)server->ListenAndServe(); });
    testing::WaitFor([&] { return server->BoundPort() != 0; }, 10s);
  }
  ~Served() {
    server->Shutdown(Clock::now() + 5s);
    thread.join();
  }
  int port() const { return server->BoundPort(); }
  std::unique_ptr<HttpServer> server;
  std::thread thread;
};

HttpResponse okHandler(const HttpRequest& req) {
  return plainResponse(boost::beast::http::status::ok, "text/plain", "body=" + req.body());
}

TEST(DashboardHardening, TransferEncodingOtherThanChunkedIsRefused) {
  Served s(okHandler, {});
  struct {
    std::string te;
    std::string status;
  } cases[] = {
      {"chunked", "HTTP/1.1 200 "},
      {"Chunked", "HTTP/1.1 200 "},
      {"xchunked", "HTTP/1.1 400 "},
      {"chunked, identity", "HTTP/1.1 400 "},
      {"gzip, chunked", "HTTP/1.1 400 "},
      {"identity", "HTTP/1.1 400 "},
      {"", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.te);
    std::string raw = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: " +
                      c.te + "\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    std::string r = testing::RawRequest(s.port(), raw);
    EXPECT_EQ(r.rfind(c.status, 0), 0u) << r.substr(0, 80);
    // The body is never read as a request of its own.
    EXPECT_EQ(r.find("HTTP/1.1", 1), std::string::npos) << r;
  }
  // Two Transfer-Encoding fields.
  std::string r = testing::RawRequest(s.port(),
                                      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 400 ", 0), 0u) << r;
}

TEST(DashboardHardening, IdleKeptAliveConnectionIsClosed) {
  HttpLimits l;
  l.IdleTimeout = 300ms;
  Served s(okHandler, l);
  int fd = testing::ConnectLoopback(s.port());
  ASSERT_TRUE(testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(readOneAnswer(fd, 10s).rfind("HTTP/1.1 200 ", 0), 0u);
  bool closed = false;
  testing::ReadUntilClosed(fd, 10s, closed);
  EXPECT_TRUE(closed);
  close(fd);
  EXPECT_EQ(dashboardLimits(3s).IdleTimeout, std::chrono::nanoseconds(60s));
}

TEST(DashboardHardening, ConnectionLimitEvictsIdleThenRefusesBusy) {
  auto refused = std::make_shared<std::atomic<uint64_t>>(0);
  HttpLimits l;
  l.MaxConnections = 2;
  l.OnRefused = [refused] { ++*refused; };
  // One server thread, so that a connection is marked idle before the next
  // accept is handled: its answer's write completion is queued ahead of it.
  // With more threads, the client can read its answer and connect again before
  // the server has marked the first connection idle, and "longest idle" is
  // then not the one this test opened first.
  l.Threads = 1;
  Served s(okHandler, l);
  // Two kept-alive connections, idle after one answer each.
  int idle[2];
  for (int& fd : idle) {
    fd = testing::ConnectLoopback(s.port());
    ASSERT_TRUE(testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(readOneAnswer(fd, 10s).rfind("HTTP/1.1 200 ", 0), 0u);
  }
  // A new client takes the place of the longest-idle one and is answered.
  EXPECT_EQ(testing::RawRequest(s.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .rfind("HTTP/1.1 200 ", 0),
            0u);
  bool closed = false;
  testing::ReadUntilClosed(idle[0], 10s, closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(refused->load(), 0u);
  for (int fd : idle) close(fd);

  // Two connections in the middle of a request: nothing idle to give way, so
  // the next is closed at once and counted. A fresh server, so that none of the
  // connections just closed can still hold a place while the server notices.
  Served busyServer(okHandler, l);
  int busy[2];
  for (int& fd : busy) {
    fd = testing::ConnectLoopback(busyServer.port());
    ASSERT_TRUE(testing::SendAll(fd, "GET / HTTP/1.1\r\n"));
  }
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        std::string r = testing::RawRequest(busyServer.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                                            2s);
        return r.empty() && refused->load() > 0;
      },
      10s));
  for (int fd : busy) close(fd);
}

TEST(DashboardHardening, BearerTokenGuardsTheDataRoutes) {
  auto m = NewMetrics(SeriesWindow{});
  m->IncLines(1);
  auto refused = std::make_shared<std::atomic<uint64_t>>(3);
  DashboardHandler h = RequireBearerToken(
      WithRefusedCount(NewDashboardHandler(m, DashboardOptions{}, "c0ffee123456"), refused), "s3cret-token");
  Served s(h, {});
  struct {
    std::string path, auth, status;
  } cases[] = {
      {"/", "", "HTTP/1.1 200 "},
      {"/index.html", "", "HTTP/1.1 200 "},
      {"/metrics", "", "HTTP/1.1 200 "},
      {"/api/metrics", "", "HTTP/1.1 401 "},
      {"/api/preview", "", "HTTP/1.1 401 "},
      {"/api/files", "", "HTTP/1.1 401 "},
      {"/api/metrics", "Authorization: Bearer wrong\r\n", "HTTP/1.1 401 "},
      {"/api/metrics", "Authorization: Bearer s3cret-toke\r\n", "HTTP/1.1 401 "},
      {"/api/metrics", "Authorization: Basic s3cret-token\r\n", "HTTP/1.1 401 "},
      {"/api/metrics", "Authorization: Bearer s3cret-token\r\n", "HTTP/1.1 200 "},
      {"/api/preview", "Authorization: bearer s3cret-token\r\n", "HTTP/1.1 200 "},
      {"/api/./metrics", "", "HTTP/1.1 401 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.auth);
    std::string r = get(s.port(), c.path, c.auth);
    EXPECT_EQ(r.rfind(c.status, 0), 0u) << r.substr(0, 200);
    if (c.status == "HTTP/1.1 401 ") {
      EXPECT_NE(r.find("WWW-Authenticate: Bearer"), std::string::npos);
      EXPECT_EQ(r.find("lines_total"), std::string::npos);
    }
  }
  std::string prom = get(s.port(), "/metrics");
  EXPECT_NE(testing::TodaysExposition(prom).find(
                "\ndashboard_connections_refused_total 3\nlines_total 1\n"),
            std::string::npos)
      << prom;
  // Its comments come with it, before those of the next name.
  EXPECT_NE(prom.find("\n# TYPE dashboard_connections_refused_total counter\n"
                      "dashboard_connections_refused_total 3\n# HELP lines_total "),
            std::string::npos)
      << prom;
}

// The page keeps the token for the session and sends it with its requests.
TEST(DashboardHardening, PageAsksForTheTokenOnceAndKeepsItForTheSession) {
  std::string page = dashboardHTML("c0ffee123456");
  for (const char* want : {"sessionStorage", "Authorization", "Bearer ", "401"}) {
    SCOPED_TRACE(want);
    EXPECT_NE(page.find(want), std::string::npos);
  }
}

}  // namespace
}  // namespace quellan
