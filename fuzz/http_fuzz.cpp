// Raw bytes into the HTTP server, as the dashboard and as the sink. Each input
// is first parsed as a request and handed to both routers directly (a dashboard
// redirect must lead to a path that is answered without another redirect), then
// sent as it is over a loopback socket to a real dashboard server and a real
// sink server in this process: every answer must be a well-formed 2xx, 3xx or
// 4xx response and each server must close the half-closed connection promptly.
// A crash or sanitizer report is a finding.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/beast/http.hpp>

#include "serve/dashboard.h"
#include "serve/http_server.h"
#include "pipeline/metrics.h"
#include "serve/sink.h"

namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "http_fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  __builtin_trap();
}

// A server on a thread of its own for the whole run.
struct Served {
  std::unique_ptr<quellan::HttpServer> server;
  std::thread serving;
  unsigned short port = 0;

  void start() {
    serving = std::thread([this] {
      quellan::Status st = server->ListenAndServe();
      if (!st.ok()) fail("server stopped", st.message());
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((port = server->BoundPort()) == 0) {
      if (std::chrono::steady_clock::now() > deadline) fail("server did not listen", "");
      std::this_thread::sleep_for(1ms);
    }
  }
};

struct Fixture {
  std::shared_ptr<quellan::Metrics> metrics;
  quellan::DashboardHandler handler;
  std::unique_ptr<quellan::SinkServer> sink;  // its router; never listens itself
  Served dashboard;
  Served sinkServed;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    fx->metrics = quellan::NewMetrics(quellan::SeriesWindow{std::chrono::seconds(1), 8});
    fx->metrics->IncLines(3);
    fx->metrics->IncLevel("ERROR", 2);
    fx->metrics->IncHTTP(503, 1);
    fx->metrics->IncErrKW(std::vector<std::string>{"timeout", "refused"});
    quellan::DashboardOptions shown{.Endpoint = "http://u:***@127.0.0.1:9/ingest"};
    fx->handler = quellan::NewDashboardHandler(fx->metrics, shown, "0123456789ab",
                                               [] { return std::string("fuzz-host"); });
    fx->dashboard.server = std::make_unique<quellan::DashboardServer>("127.0.0.1:0", fx->handler,
                                                                      3s);
    fx->dashboard.start();
    fx->sink = std::make_unique<quellan::SinkServer>(quellan::SinkOptions{});
    quellan::SinkServer* sink = fx->sink.get();
    fx->sinkServed.server = std::make_unique<quellan::HttpServer>(
        "127.0.0.1:0", [sink](const quellan::HttpRequest& req) { return sink->Handle(req); },
        quellan::sinkLimits(), quellan::sinkErrorAnswer);
    fx->sinkServed.start();
    return fx;
  }();
  return *f;
}

// The router on a request that Beast's own parser accepts.
void throughHandler(std::string_view bytes) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_done()) return;
  quellan::HttpRequest req = parser.release();
  const unsigned sinkCode = fixture().sink->Handle(req).result_int();
  if (sinkCode != 204 && sinkCode != 400 && sinkCode != 404 && sinkCode != 405) {
    fail("sink answered neither 204, 400, 404 nor 405", std::string(req.target()));
  }
  quellan::HttpResponse res = fixture().handler(req);
  const unsigned code = res.result_int();
  if (code == 200) return;
  if (code == 400) return;  // a target the router cannot read
  if (code != 301) fail("router answered neither 200, 301 nor 400", std::string(req.target()));
  std::string location(res[http::field::location]);
  if (location.empty() || location[0] != '/') fail("redirect without a rooted Location", location);
  if (location.find_first_of("\r\n", 0) != std::string::npos)
    fail("line break in Location", location);
  if (location.size() >= 2 && location[1] == '/') fail("Location names another host", location);
  quellan::HttpRequest again{http::verb::get, location, 11};
  if (fixture().handler(again).result_int() != 200) fail("redirect does not end", location);
}

// Every answer in `wire` is "HTTP/1.x NNN ..." with NNN in 2xx-4xx, a header
// block and a Content-Length (none and no body for a 204); its body follows
// whole, except after a HEAD.
void checkAnswers(std::string_view wire) {
  size_t at = 0;
  while (at < wire.size()) {
    std::string_view rest = wire.substr(at);
    if (rest.size() < 12 || rest.substr(0, 7) != "HTTP/1." || (rest[7] != '0' && rest[7] != '1') ||
        rest[8] != ' ' || rest[9] < '2' || rest[9] > '4') {
      fail("not a 2xx-4xx status line", wire);
    }
    size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) fail("answer header never ends", wire);
    std::string head(rest.substr(0, end + 2));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t cl = head.find("\r\ncontent-length: ");
    if (rest.substr(9, 3) == "204") {
      if (cl != std::string::npos) fail("204 with a Content-Length", wire);
      at += end + 4;
      continue;
    }
    if (cl == std::string::npos) fail("answer without Content-Length", wire);
    const size_t length = std::stoul(head.substr(cl + 18));
    std::string_view after = rest.substr(end + 4);
    if (length > 0 && (after.empty() || after.substr(0, 5) == "HTTP/")) {
      at += end + 4;  // the answer to a HEAD request: its length, no body
      continue;
    }
    if (after.size() < length) fail("truncated answer body", wire);
    at += end + 4 + length;
  }
}

void throughSocket(std::string_view bytes, unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket", "");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The client sends its FIN first, so each run leaves one TIME_WAIT entry
  // behind; spreading the source over 127.0.0.0/8 keeps those from using up
  // the ephemeral ports of one address.
  static uint32_t next = 0;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (next++ % 65000u + 1u));
  (void)bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  // libFuzzer's timers interrupt system calls; an interrupted connect goes on
  // in the background and is waited for.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINTR) fail("connect", std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, 5000) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) fail("connect", std::strerror(err));
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close early on a bad request
    off += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string wire;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + 6s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("server kept a half-closed connection open", bytes);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed (a reset counts as closed)
    wire.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  checkAnswers(wire);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The server threads allocate and free on their own schedule, so the
  // per-input leak check would fire on nearly every run and stop the world
  // each time; leaks are still reported when the process exits.
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  static char noLeakCheck[] = "-detect_leaks=0";
  args.insert(args.begin() + 1, noLeakCheck);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  (void)fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  throughHandler(bytes);
  throughSocket(bytes, fixture().dashboard.port);
  throughSocket(bytes, fixture().sinkServed.port);
  return 0;
}
