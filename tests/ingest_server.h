// A scriptable HTTP/1.1 ingest server on 127.0.0.1 for tests: answers each
// request with the next scripted reply (a status, a delay, a slow body, a
// dropped connection, no answer at all) and records what it received.
// Header-only so any test binary can include it. Also the sample batch the
// shipper tests send to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/metrics.h"
#include "test_util.h"

namespace quellan::testing {

struct IngestRequest {
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;  // in order, as received
  std::string Body;
  int Connection = 0;                        // 1 for the first accepted connection, and so on
  std::chrono::steady_clock::time_point At;  // when the request had fully arrived

  // The first header of that name (any case); "" when absent.
  std::string Header(std::string_view name) const {
    const auto* h = find(name);
    return h ? h->second : "";
  }
  bool HasHeader(std::string_view name) const { return find(name) != nullptr; }

 private:
  const std::pair<std::string, std::string>* find(std::string_view name) const {
    for (const auto& h : Headers) {
      if (h.first.size() == name.size() &&
          std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return &h;
      }
    }
    return nullptr;
  }
};

struct Reply {
  enum class Kind {
    kAnswer,    // status line, headers, body
    kDrop,      // close the connection without a word
    kHang,      // never answer; keep the connection open until the peer leaves
    kSlowBody,  // status and headers at once, then the body one byte per ByteGap
  };
  Kind What = Kind::kAnswer;
  int Code = 200;
  std::string Reason = "OK";  // empty: the status line has no reason phrase
  std::string Interim;        // raw bytes sent before the answer ("HTTP/1.1 100 Continue\r\n\r\n")
  std::string ExtraHeaders;   // raw header lines, each ending in "\r\n"
  std::chrono::milliseconds Delay{0};  // before anything is sent
  std::string Body;
  std::chrono::milliseconds ByteGap{0};

  static Reply Status(int code, std::string reason) {
    Reply r;
    r.Code = code;
    r.Reason = std::move(reason);
    return r;
  }
  static Reply Drop() {
    Reply r;
    r.What = Kind::kDrop;
    return r;
  }
  static Reply Hang() {
    Reply r;
    r.What = Kind::kHang;
    return r;
  }
  static Reply SlowBody(size_t bytes, std::chrono::milliseconds gap) {
    Reply r;
    r.What = Kind::kSlowBody;
    r.Body = std::string(bytes, 'x');
    r.ByteGap = gap;
    return r;
  }
};

// A small batch with every part filled in, addressed to `endpoint`.
inline BatchPayload SampleBatch(std::string endpoint, CountMap http) {
  BatchPayload b;
  b.CollectorID = "0123456789ab";
  b.Hostname = "web-1";
  b.Endpoint = std::move(endpoint);
  b.Timestamp = "2026-12-20T08:19:47.012Z";
  b.Levels = {{"ERROR", 2}, {"INFO", 5}};
  b.Counters = {{"lines_total", 7}};
  b.HTTP = std::move(http);
  b.TopErrors = std::vector<KV>{{"timeout", 2}};
  return b;
}

class IngestServer {
 public:
  using Clock = std::chrono::steady_clock;

  IngestServer() {
    listenFd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port below the ephemeral range: a kernel-chosen one may be a port that
    // another test, running at the same time, picked as "free" for its agent's
    // endpoint, and that agent's batches would then arrive here.
    bool bound = false;
    for (int attempt = 0; attempt < 20 && !bound; ++attempt) {
      a.sin_port = htons(static_cast<uint16_t>(testing::FreePort()));
      bound = bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    if (!bound) {
      a.sin_port = 0;
      bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    listen(listenFd, 64);
    socklen_t len = sizeof a;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
  }

  ~IngestServer() { Stop(); }
  IngestServer(const IngestServer&) = delete;
  IngestServer& operator=(const IngestServer&) = delete;

  int Port() const { return port; }
  std::string URL(const std::string& path = "/ingest") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // Replies for the next requests, in order; after them every request gets the default.
  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu);
    for (auto& r : replies) script.push_back(std::move(r));
  }
  void SetDefault(Reply r) {
    std::lock_guard lock(mu);
    fallback = std::move(r);
  }

  std::vector<IngestRequest> Requests() const {
    std::lock_guard lock(mu);
    return requests;
  }
  size_t RequestCount() const {
    std::lock_guard lock(mu);
    return requests.size();
  }
  int Connections() const {
    std::lock_guard lock(mu);
    return accepted;
  }
  // Connections the client closed (as opposed to the server) so far.
  int PeerCloses() const {
    std::lock_guard lock(mu);
    return peerCloses;
  }

  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return requests.size() >= n; });
  }
  bool WaitForPeerCloses(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return peerCloses >= n; });
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
      for (int fd : open) shutdown(fd, SHUT_RDWR);
    }
    cv.notify_all();
    shutdown(listenFd, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    close(listenFd);
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu);
      ts.swap(workers);
    }
    for (auto& t : ts) t.join();
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = accept(listenFd, nullptr, nullptr);
      if (fd < 0) {
        std::lock_guard lock(mu);
        if (stopping) return;
        continue;
      }
      std::lock_guard lock(mu);
      if (stopping) {
        close(fd);
        return;
      }
      open.insert(fd);
      int id = ++accepted;
      workers.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  // Waits d unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  void peerClosed() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      ++peerCloses;
    }
    cv.notify_all();
  }

  void serve(int fd, int id) {
    std::string buf;
    char chunk[65536];
    auto fill = [&]() -> bool {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    };
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == buf.npos) {
        if (!fill()) {
          peerClosed();
          goto done;
        }
      }
      {
        IngestRequest req;
        req.Connection = id;
        std::string_view head(buf.data(), end);
        size_t eol = head.find("\r\n");
        std::string_view first = head.substr(0, eol);
        size_t s1 = first.find(' '), s2 = first.rfind(' ');
        req.Method = std::string(first.substr(0, s1));
        if (s1 != first.npos && s2 > s1)
          req.Target = std::string(first.substr(s1 + 1, s2 - s1 - 1));
        std::string_view rest = eol == head.npos ? std::string_view() : head.substr(eol + 2);
        while (!rest.empty()) {
          size_t e = rest.find("\r\n");
          std::string_view line = rest.substr(0, e);
          size_t colon = line.find(':');
          std::string_view v = colon == line.npos ? std::string_view() : line.substr(colon + 1);
          while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
          req.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
          if (e == rest.npos) break;
          rest.remove_prefix(e + 2);
        }
        size_t length = 0;
        if (std::string cl = req.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
        buf.erase(0, end + 4);
        while (buf.size() < length) {
          if (!fill()) {
            peerClosed();
            goto done;
          }
        }
        req.Body = buf.substr(0, length);
        buf.erase(0, length);
        req.At = Clock::now();

        Reply r;
        {
          std::lock_guard lock(mu);
          if (!script.empty()) {
            r = std::move(script.front());
            script.pop_front();
          } else {
            r = fallback;
          }
          requests.push_back(std::move(req));
        }
        cv.notify_all();

        if (r.Delay.count() > 0 && !pause(r.Delay)) goto done;
        if (r.What == Reply::Kind::kDrop) goto done;
        if (r.What == Reply::Kind::kHang) {
          // Blocks until the client gives up or Stop shuts the socket.
          while (fill()) {
          }
          peerClosed();
          goto done;
        }
        if (!r.Interim.empty() && !testing::SendAll(fd, r.Interim)) goto done;
        std::string answer = "HTTP/1.1 " + std::to_string(r.Code);
        if (!r.Reason.empty()) answer += " " + r.Reason;
        answer += "\r\nContent-Length: " + std::to_string(r.Body.size()) + "\r\n" + r.ExtraHeaders +
                  "\r\n";
        if (r.What == Reply::Kind::kSlowBody) {
          if (!testing::SendAll(fd, answer)) goto done;
          for (char c : r.Body) {
            if (!pause(r.ByteGap) || !testing::SendAll(fd, std::string_view(&c, 1))) goto done;
          }
        } else if (!testing::SendAll(fd, answer + r.Body)) {
          goto done;
        }
      }
    }
  done : {
    std::lock_guard lock(mu);
    open.erase(fd);
  }
    close(fd);
  }

  int listenFd = -1;
  int port = 0;
  std::thread acceptor;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;                // guarded by mu
  std::deque<Reply> script;             // guarded by mu
  Reply fallback;                       // guarded by mu
  std::vector<IngestRequest> requests;  // guarded by mu
  std::set<int> open;                   // guarded by mu
  std::vector<std::thread> workers;     // guarded by mu
  int accepted = 0;                     // guarded by mu
  int peerCloses = 0;                   // guarded by mu
};

}  // namespace quellan::testing
