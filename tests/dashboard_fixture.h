// A raw HTTP client and a dashboard server on a background thread, for the
// dashboard's tests.
#pragma once

#include "serve/dashboard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "serve/sink.h"
#include "test_util.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace http = boost::beast::http;
using json = nlohmann::json;

// ---------------------------------------------------------------------------
// A raw client, so tests control every byte and every pause.

struct Response {
  bool ok = false;  // a whole response was read
  unsigned status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class Conn {
 public:
  explicit Conn(int port, bool v6 = false) {
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    connected = rc == 0;
  }
  ~Conn() {
    if (fd >= 0) close(fd);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Connected() const { return connected; }
  void CloseWrite() { shutdown(fd, SHUT_WR); }

  bool Send(std::string_view data) { return testing::SendAll(fd, data); }

  // Reads one response; `head` for the answer to a HEAD request (no body follows).
  Response Read(bool head = false, std::chrono::milliseconds timeout = 10s) {
    Response r;
    http::response_parser<http::string_body> p;
    p.eager(true);
    p.skip(head);
    p.body_limit(64 << 20);
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (!pending.empty()) {
        boost::system::error_code ec;
        size_t used = p.put(boost::asio::buffer(pending), ec);
        pending.erase(0, used);
        if (ec && ec != http::error::need_more) return r;
        if (p.is_done()) break;
        if (used > 0 && !pending.empty()) continue;
      }
      int got = readSome(deadline);
      if (got < 0) return r;
      if (got == 0) {
        if (!p.got_some()) return r;
        boost::system::error_code ec;
        p.put_eof(ec);
        if (ec || !p.is_done()) return r;
        break;
      }
    }
    auto msg = p.release();
    r.ok = true;
    r.status = msg.result_int();
    for (const auto& f : msg) {
      r.headers[std::string(f.name_string())] = std::string(f.value());
    }
    r.body = std::move(msg.body());
    return r;
  }

  // Waits until the server closes the connection; the time it took, or -1s.
  std::chrono::milliseconds WaitClosed(std::chrono::milliseconds timeout = 15s) {
    auto start = Clock::now();
    auto deadline = start + timeout;
    for (;;) {
      int got = readSome(deadline);
      if (got == 0 || got == -2) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      }
      if (got < 0) return -1s;
    }
  }

 private:
  // >0 bytes appended to pending; 0 at end of stream; -1 on timeout; -2 on a reset.
  int readSome(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return -1;
    pollfd pfd{fd, POLLIN, 0};
    int rc = poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc <= 0) return -1;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return -2;
    pending.append(buf, static_cast<size_t>(n));
    return static_cast<int>(n);
  }

  int fd = -1;
  bool connected = false;
  std::string pending;
};

inline std::string request(const std::string& method, const std::string& target,
                    const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// One request on a new connection.
inline Response roundTrip(int port, const std::string& method, const std::string& target) {
  Conn c(port);
  if (!c.Connected() || !c.Send(request(method, target, "Connection: close\r\n"))) return {};
  return c.Read(method == "HEAD");
}

// A server on a background thread, shut down and joined at the end of the test.
class RunningServer {
 public:
  explicit RunningServer(std::unique_ptr<HttpServer> srv) : owned(std::move(srv)) {
    thread = std::thread([this] {
      Status st = server.ListenAndServe();
      std::lock_guard lock(mu);
      result = st;
      done = true;
    });
    testing::WaitFor([&] { return server.BoundPort() != 0 || Done(); }, 10s);
  }
  RunningServer(DashboardHandler h, std::string addr = "127.0.0.1:0",
                std::chrono::nanoseconds readHeaderTimeout = 3s)
      : RunningServer(
            std::make_unique<DashboardServer>(std::move(addr), std::move(h), readHeaderTimeout)) {}
  ~RunningServer() {
    server.Shutdown(Clock::now() + 5s);
    if (thread.joinable()) thread.join();
  }
  int port() const { return server.BoundPort(); }
  bool Done() {
    std::lock_guard lock(mu);
    return done;
  }
  // Waits for ListenAndServe to return; false on timeout.
  bool WaitDone(std::chrono::milliseconds timeout = 10s) {
    return testing::WaitFor([&] { return Done(); }, timeout);
  }
  Status Result() {
    std::lock_guard lock(mu);
    return result;
  }

 private:
  std::unique_ptr<HttpServer> owned;

 public:
  HttpServer& server = *owned;

 private:
  std::thread thread;
  std::mutex mu;
  bool done = false;  // guarded by mu
  Status result;      // guarded by mu
};

}  // namespace
}  // namespace quellan
