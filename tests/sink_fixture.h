// A batch document the sink accepts and a loopback client that can carry
// several requests on one connection, for the sink's tests.
#pragma once

#include "serve/sink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "test_util.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string kValid =
    R"({"collector_id":"0123456789ab","hostname":"web-1","endpoint":"http://127.0.0.1:9000/ingest",)"
    R"("timestamp":"2026-12-20T08:00:05.012Z","levels":{"ERROR":2,"INFO":9,"WARN":1},)"
    R"("counters":{"batches_sent_total":2,"lines_total":12},"http":{"2xx":7,"5xx":1},)"
    R"("top_errors":[{"key":"timeout","value":3},{"key":"refused","value":1}]})";

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// One client connection that can carry several requests (keep-alive).
class Client {
 public:
  explicit Client(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Client() {
    if (fd >= 0) close(fd);
  }
  bool ok() const { return fd >= 0; }

  Reply Send(const std::string& method, const std::string& path, const std::string& body,
             const std::string& contentType = "application/json") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!contentType.empty()) req += "Content-Type: " + contentType + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return Raw(req);
  }

  // Writes `req` as it is and reads one reply.
  Reply Raw(const std::string& req) {
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      return {};
    // Read the head, then as many body bytes as Content-Length says.
    Reply r;
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {};
    }
    r.head = pending.substr(0, end);
    pending.erase(0, end + 4);
    r.status = std::stoi(r.head.substr(9, 3));
    size_t len = 0;
    if (auto at = r.head.find("Content-Length: "); at != std::string::npos)
      len = std::stoul(r.head.substr(at + 16));
    while (pending.size() < len) {
      if (!fill()) return {};
    }
    r.body = pending.substr(0, len);
    pending.erase(0, len);
    return r;
  }

 private:
  bool fill() {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, n);
    return true;
  }
  int fd = -1;
  std::string pending;
};

// A sink serving on a free loopback port on a thread of its own.

}  // namespace
}  // namespace quellan
