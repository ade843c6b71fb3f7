// The built agent under load and faults: exact line accounting while a writer
// runs at full speed, rotation storms, a failing ingest endpoint, a dashboard
// flooded with slow and idle clients, and shutdown under load. Everything is
// read back through the agent's own "/api/metrics".
#include <gtest/gtest.h>

#include "fault_fixture.h"

namespace quellan {
namespace {

// ---------------------------------------------------------------------------
// Accounting under load: every line written is counted, or counted as dropped.

class AccountingUnderLoad : public ::testing::TestWithParam<int> {};

TEST_P(AccountingUnderLoad, EveryLineCountedOrDropped) {
  constexpr uint64_t kLines = 200000;
  TempDir dir;
  const std::string log = dir.file("app.log");
  testing::WriteFile(log, "");
  json cfg = baseConfig({log});
  cfg["line_queue_size"] = GetParam();
  Agent agent(dir, cfg);
  ASSERT_TRUE(agent.P().Running());

  // As fast as this process can write: 512 lines per write call.
  LineWriter w(log);
  auto t0 = Clock::now();
  while (w.Written() < kLines) w.Write(std::min<uint64_t>(512, kLines - w.Written()));
  const double writeSecs = std::chrono::duration<double>(Clock::now() - t0).count();

  auto accounted = [](const AgentMetrics& m) {
    return m["lines_total"] + m["dropped_lines_total"];
  };
  ASSERT_TRUE(agent.WaitFor([&](const AgentMetrics& m) { return accounted(m) >= kLines; }, 120s))
      << "accounted " << accounted(agent.Read()) << " of " << kLines << "\n"
      << agent.P().Stderr();
  // Nothing more arrives later either: a line counted twice would show here.
  EXPECT_FALSE(
      agent.WaitFor([&](const AgentMetrics& m) { return accounted(m) != kLines; }, 1500ms));

  AgentMetrics m = agent.Read();
  EXPECT_EQ(accounted(m), kLines);
  EXPECT_EQ(m["parse_errors_total"], 0u);
  uint64_t classified = 0;
  for (const auto& [level, n] : m.levels) classified += n;
  EXPECT_EQ(classified, m["lines_total"]);  // every counted line has its level
  std::printf("queue %d: %llu lines written in %.2f s, %llu counted, %llu dropped\n", GetParam(),
              static_cast<unsigned long long>(kLines), writeSecs,
              static_cast<unsigned long long>(m["lines_total"]),
              static_cast<unsigned long long>(m["dropped_lines_total"]));
  RecordProperty("dropped", std::to_string(m["dropped_lines_total"]));
  stopAgent(agent);
}

// 0 is held as a queue of one line.
INSTANTIATE_TEST_SUITE_P(QueueSizes, AccountingUnderLoad, ::testing::Values(0, 64, 5000, 1000000));

// ---------------------------------------------------------------------------
// Rotation storm: a rotation every 100 ms while the writer keeps appending.

enum class Rotation { kRenameCreate, kCopyTruncate };

void PrintTo(Rotation r, std::ostream* os) {
  *os << (r == Rotation::kRenameCreate ? "rename and create" : "copy and truncate");
}

class RotationStorm : public ::testing::TestWithParam<Rotation> {};

TEST_P(RotationStorm, NoCrashNoLossEveryRotationCounted) {
  constexpr int kRotations = 30;
  TempDir dir;
  const std::string log = dir.file("app.log");
  testing::WriteFile(log, "");
  Agent agent(dir, baseConfig({log}));
  ASSERT_TRUE(agent.P().Running());

  LineWriter w(log);
  auto next = Clock::now();
  for (int r = 1; r <= kRotations; ++r) {
    // About 2,000 lines a second between rotations.
    for (int i = 0; i < 50; ++i) {
      w.Write(4);
      std::this_thread::sleep_for(2ms);
    }
    next += 100ms;
    std::this_thread::sleep_until(next);
    const std::string old = log + "." + std::to_string(r);
    if (GetParam() == Rotation::kRenameCreate) {
      ASSERT_EQ(std::rename(log.c_str(), old.c_str()), 0);
      w.Write(5);  // an application that reopens a moment late still writes to the old file
      w.Reopen();  // creates the new file at the path
    } else {
      std::filesystem::copy_file(log, old);
      ASSERT_EQ(::truncate(log.c_str(), 0), 0);
    }
    // The next rotation may only come once this one was seen, else two
    // rotations a few milliseconds apart would look like one.
    ASSERT_TRUE(agent.WaitFor(
        [&](const AgentMetrics& m) { return m["rotate_events_total"] >= static_cast<uint64_t>(r); },
        20s))
        << "rotation " << r << " not seen\n"
        << agent.P().Stderr();
  }
  w.Write(100);  // counting goes on after the storm
  const uint64_t written = w.Written();

  auto counted = [](const AgentMetrics& m) { return m["lines_total"] + m["dropped_lines_total"]; };
  if (GetParam() == Rotation::kRenameCreate) {
    // The old file is read to its end before the new one: nothing lost, nothing twice.
    ASSERT_TRUE(agent.WaitFor([&](const AgentMetrics& m) { return counted(m) >= written; }, 30s))
        << counted(agent.Read()) << " of " << written << "\n"
        << agent.P().Stderr();
    EXPECT_FALSE(agent.WaitFor([&](const AgentMetrics& m) { return counted(m) != written; }, 1s));
  } else {
    // Lines written between the tailer's last read and a truncation are only
    // in the copy, so some may be lost; none may be counted twice.
    uint64_t last = 0;
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          uint64_t now = counted(agent.Read());
          bool steady = now == last && now > 0;
          last = now;
          if (!steady) std::this_thread::sleep_for(500ms);
          return steady;
        },
        30s));
    EXPECT_LE(last, written);
    EXPECT_GE(last, written - written / 10) << "more than 10% lost";
    std::printf("copytruncate: %llu of %llu lines counted\n", static_cast<unsigned long long>(last),
                static_cast<unsigned long long>(written));
  }
  AgentMetrics m = agent.Read();
  EXPECT_EQ(m["rotate_events_total"], static_cast<uint64_t>(kRotations));
  EXPECT_EQ(m["dropped_lines_total"], 0u);
  stopAgent(agent);
}

INSTANTIATE_TEST_SUITE_P(Patterns, RotationStorm,
                         ::testing::Values(Rotation::kRenameCreate, Rotation::kCopyTruncate),
                         [](const auto& info) {
                           return info.param == Rotation::kRenameCreate ? "RenameCreate"
                                                                        : "CopyTruncate";
                         });

// ---------------------------------------------------------------------------
// Endpoint faults

// A loopback ingest endpoint whose behaviour can be switched while it runs.
class FaultServer {
 public:
  enum class Mode { kOK, kRefuse, k500, kHang, kResetMidResponse, kSlowBody };

  // Binds a port at once; in kRefuse mode it does not listen, so connecting
  // is refused, and the port stays reserved for the switch back.
  explicit FaultServer(Mode m) : mode(m) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (m != Mode::kRefuse) startListening();
  }
  ~FaultServer() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      for (int c : conns) shutdown(c, SHUT_RDWR);
    }
    cv.notify_all();
    if (acceptor.joinable()) acceptor.join();
    close(fd);
    for (auto& t : workers) t.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port) + "/ingest"; }
  void SetMode(Mode m) {
    std::lock_guard lock(mu);
    mode = m;
    if (m != Mode::kRefuse && !listening) startListening();
  }
  uint64_t Requests() const { return requests.load(); }
  uint64_t OKAnswers() const { return okAnswers.load(); }

 private:
  void startListening() {
    listening = true;
    EXPECT_EQ(listen(fd, 64), 0);
    acceptor = std::thread([this] { acceptLoop(); });
  }

  void acceptLoop() {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, 50);
      std::lock_guard lock(mu);
      if (stopping) return;
      if (r <= 0) continue;
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns.push_back(c);
      workers.emplace_back([this, c] {
        serve(c);
        std::lock_guard lock(mu);
        conns.erase(std::find(conns.begin(), conns.end(), c));
        close(c);
      });
    }
  }

  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  void serve(int c) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      size_t length = 0;
      std::string head = buf.substr(0, end);
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (size_t cl = head.find("content-length:"); cl != std::string::npos) {
        length = std::stoul(head.substr(cl + 15));
      }
      buf.erase(0, end + 4);
      while (buf.size() < length) {
        ssize_t n = recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      buf.erase(0, length);
      ++requests;
      Mode m;
      {
        std::lock_guard lock(mu);
        m = mode;
      }
      switch (m) {
        case Mode::kOK:
        case Mode::kRefuse:  // a connection made before the switch to refusing
          if (!testing::SendAll(c, "HTTP/1.1 204 No Content\r\n\r\n")) return;
          ++okAnswers;
          break;
        case Mode::k500:
          if (!testing::SendAll(
                  c, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops")) {
            return;
          }
          break;
        case Mode::kHang:
          while (recv(c, chunk, sizeof chunk, 0) > 0) {
          }
          return;
        case Mode::kResetMidResponse: {
          testing::SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
          linger l{1, 0};  // close with a reset
          setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          return;  // the worker closes the socket
        }
        case Mode::kSlowBody: {
          if (!testing::SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n")) return;
          for (int i = 0; i < 20; ++i) {
            if (!pause(200ms) || !testing::SendAll(c, "x")) return;
          }
          break;  // the exchange outlasted the client's time-out long ago
        }
      }
    }
  }

  int fd = -1;
  int port = 0;
  bool listening = false;
  std::thread acceptor;
  mutable std::mutex mu;
  std::condition_variable cv;
  Mode mode;                         // guarded by mu
  bool stopping = false;             // guarded by mu
  std::vector<int> conns;            // guarded by mu
  std::vector<std::thread> workers;  // guarded by mu until the acceptor has ended
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> okAnswers{0};
};

struct FaultCase {
  const char* name;
  FaultServer::Mode mode;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class EndpointFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(EndpointFaults, EveryBatchCountedOnceAndCountingGoesOn) {
  TempDir dir;
  const std::string log = dir.file("app.log");
  testing::WriteFile(log, "");
  FaultServer server(GetParam().mode);
  json cfg = baseConfig({log});
  cfg["endpoint"] = server.URL();
  cfg["http_timeout_ms"] = 500;
  cfg["retry_max"] = 2;
  cfg["retry_base_ms"] = 100;
  cfg["retry_max_ms"] = 100;
  cfg["batch_queue_size"] = 1;  // slow deliveries make the aggregator drop batches
  Agent agent(dir, cfg);
  ASSERT_TRUE(agent.P().Running());

  PacedWriter writer(log, 20, 10ms);  // 2,000 lines a second
  // No batch is ever counted twice: what is resolved never outruns what was made.
  auto sane = [](const AgentMetrics& m) { return m.Resolved() <= m.series; };

  // During the fault: line counting keeps moving, and batches fail or drop.
  uint64_t lines = 0;
  auto faultEnd = Clock::now() + 6s;
  while (Clock::now() < faultEnd) {
    ASSERT_TRUE(agent.WaitFor([&](const AgentMetrics& m) { return m["lines_total"] > lines; }, 5s))
        << "line counting stalled at " << lines << "\n"
        << agent.P().Stderr();
    AgentMetrics m = agent.Read();
    lines = m["lines_total"];
    EXPECT_TRUE(sane(m)) << m.Resolved() << " resolved of " << m.series;
    std::this_thread::sleep_for(200ms);  // pacing of the samples, not a synchronisation
  }
  ASSERT_TRUE(agent.WaitFor(
      [](const AgentMetrics& m) {
        return m["batches_failed_total"] + m["batches_dropped_total"] >= 2;
      },
      30s))
      << agent.P().Stderr();
  AgentMetrics during = agent.Read();
  EXPECT_EQ(during["batches_sent_total"], server.OKAnswers());

  // Healed: once the queue is empty, every batch made is sent, failed or dropped,
  // and every 2xx the endpoint gave is one batch sent.
  server.SetMode(FaultServer::Mode::kOK);
  const uint64_t sentBefore = during["batches_sent_total"];
  ASSERT_TRUE(agent.WaitFor(
      [&](const AgentMetrics& m) {
        return m["batches_sent_total"] > sentBefore && m.Resolved() == m.series &&
               m["batches_sent_total"] == server.OKAnswers();
      },
      30s))
      << "resolved " << agent.Read().Resolved() << " of " << agent.Read().series << ", sent "
      << agent.Read()["batches_sent_total"] << " vs 2xx " << server.OKAnswers() << "\n"
      << agent.P().Stderr();
  AgentMetrics healed = agent.Read();
  EXPECT_TRUE(sane(healed));
  std::printf("%s: %zu batches made, %llu sent, %llu failed, %llu dropped, %llu requests\n",
              GetParam().name, healed.series,
              static_cast<unsigned long long>(healed["batches_sent_total"]),
              static_cast<unsigned long long>(healed["batches_failed_total"]),
              static_cast<unsigned long long>(healed["batches_dropped_total"]),
              static_cast<unsigned long long>(server.Requests()));
  const uint64_t written = writer.Stop();
  ASSERT_TRUE(agent.WaitFor(
      [&](const AgentMetrics& m) { return m["lines_total"] + m["dropped_lines_total"] == written; },
      30s));
  stopAgent(agent);
}

INSTANTIATE_TEST_SUITE_P(Faults, EndpointFaults,
                         ::testing::Values(FaultCase{"Refusing", FaultServer::Mode::kRefuse},
                                           FaultCase{"Status500", FaultServer::Mode::k500},
                                           FaultCase{"Hanging", FaultServer::Mode::kHang},
                                           FaultCase{"ResetMidResponse",
                                                     FaultServer::Mode::kResetMidResponse},
                                           FaultCase{"SlowBody", FaultServer::Mode::kSlowBody}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Dashboard abuse

// Connections that send their request header one byte a second are dropped
// after about 3 s, while an ordinary client keeps being answered.
TEST(DashboardAbuse, SlowHeaderConnectionsDroppedWhileOthersServed) {
  constexpr int kSlow = 500;
  ASSERT_TRUE(testing::RaiseFileLimit(2048)) << "needs 2048 descriptors";
  TempDir dir;
  Agent agent(dir, baseConfig({}));
  ASSERT_TRUE(agent.P().Running());

  struct Slow {
    int fd;
    Clock::time_point opened;
    Clock::time_point closed{};
  };
  std::vector<Slow> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = testing::ConnectLoopback(agent.Port());
    ASSERT_GE(fd, 0) << "connect " << i;
    slow.push_back({fd, Clock::now()});
  }
  const std::string header = "GET /api/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: yes\r\n\r\n";

  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, failed{0};
  std::thread normal([&] {
    while (!done) {
      std::string r = httpGet(agent.Port(), "/api/metrics");
      (r.rfind("HTTP/1.1 200 ", 0) == 0 ? answered : failed)++;
      std::this_thread::sleep_for(100ms);
    }
  });

  // One byte a second to every open slow connection; a read of 0 or an error means closed.
  size_t open = slow.size();
  const auto start = Clock::now();
  for (size_t sent = 0; open > 0 && Clock::now() - start < 20s; ++sent) {
    for (auto& s : slow) {
      if (s.closed != Clock::time_point{}) continue;
      if (sent < header.size() && send(s.fd, &header[sent], 1, MSG_NOSIGNAL) != 1) {
        s.closed = Clock::now();
        --open;
      }
    }
    auto tickEnd = Clock::now() + 1s;
    while (open > 0 && Clock::now() < tickEnd) {
      std::vector<pollfd> fds;
      std::vector<Slow*> who;
      for (auto& s : slow) {
        if (s.closed == Clock::time_point{}) {
          fds.push_back({s.fd, POLLIN, 0});
          who.push_back(&s);
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tickEnd - Clock::now());
      if (poll(fds.data(), fds.size(), std::max<int>(1, static_cast<int>(left.count()))) <= 0)
        continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char b[512];
        if (recv(fds[i].fd, b, sizeof b, MSG_DONTWAIT) <= 0) {
          who[i]->closed = Clock::now();
          --open;
        }
      }
    }
  }
  done = true;
  normal.join();

  std::vector<double> lifetimes;
  for (auto& s : slow) {
    close(s.fd);
    ASSERT_NE(s.closed, Clock::time_point{}) << "a slow connection was never dropped";
    lifetimes.push_back(std::chrono::duration<double>(s.closed - s.opened).count());
  }
  std::sort(lifetimes.begin(), lifetimes.end());
  std::printf(
      "slow headers: %d dropped after %.2f..%.2f s (median %.2f); %d normal answers, %d failures\n",
      kSlow, lifetimes.front(), lifetimes.back(), lifetimes[lifetimes.size() / 2], answered.load(),
      failed.load());
  EXPECT_GE(lifetimes.front(), 2.5);  // the header deadline is 3 s, not less
  EXPECT_LE(lifetimes.back(), 10.0);  // and it is enforced, with room for a loaded machine
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(answered.load(), 10);
  stopAgent(agent);
}

// 2,000 clients connected at once, each sending two requests on its one
// kept-alive connection; every request is answered and no connection is closed.
TEST(DashboardAbuse, TwoThousandConcurrentKeepAliveClients) {
  constexpr int kClients = 2000;
  ASSERT_TRUE(testing::RaiseFileLimit(4608)) << "needs 4608 descriptors";
  TempDir dir;
  json cfg = baseConfig({});
  cfg["dashboard_max_connections"] = 4096;  // all 2,000 at once, above the default limit
  Agent agent(dir, cfg);
  ASSERT_TRUE(agent.P().Running());

  struct Client {
    int fd = -1;
    std::string in;
    int answers = 0;
    bool closed = false;
  };
  std::vector<Client> clients(kClients);
  for (auto& c : clients) {
    c.fd = testing::ConnectLoopback(agent.Port());
    ASSERT_GE(c.fd, 0);
  }
  const std::string req = "GET /api/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Counts complete answers at the front of c.in (each has a Content-Length).
  auto takeAnswers = [](Client& c) {
    for (;;) {
      size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      size_t cl = c.in.find("Content-Length: ");
      EXPECT_EQ(c.in.rfind("HTTP/1.1 200 ", 0), 0u) << c.in.substr(0, 100);
      ASSERT_LT(cl, end);
      size_t len = std::stoul(c.in.substr(cl + 16));
      if (c.in.size() < end + 4 + len) return;
      c.in.erase(0, end + 4 + len);
      ++c.answers;
    }
  };
  for (int round = 1; round <= 2; ++round) {
    for (auto& c : clients) ASSERT_TRUE(testing::SendAll(c.fd, req));
    auto deadline = Clock::now() + 120s;
    int pending = kClients;
    while (pending > 0 && Clock::now() < deadline) {
      std::vector<pollfd> fds;
      std::vector<Client*> who;
      for (auto& c : clients) {
        if (c.answers < round && !c.closed) {
          fds.push_back({c.fd, POLLIN, 0});
          who.push_back(&c);
        }
      }
      pending = static_cast<int>(fds.size());
      if (pending == 0 || poll(fds.data(), fds.size(), 1000) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char b[65536];
        ssize_t n = recv(fds[i].fd, b, sizeof b, MSG_DONTWAIT);
        if (n <= 0) {
          who[i]->closed = true;
          continue;
        }
        who[i]->in.append(b, static_cast<size_t>(n));
        takeAnswers(*who[i]);
      }
    }
    int answered = 0, closed = 0;
    for (auto& c : clients) {
      answered += c.answers >= round;
      closed += c.closed;
    }
    EXPECT_EQ(answered, kClients) << "round " << round;
    EXPECT_EQ(closed, 0) << "round " << round;
  }
  for (auto& c : clients) close(c.fd);
  EXPECT_EQ(httpGet(agent.Port(), "/metrics").rfind("HTTP/1.1 200 ", 0), 0u);
  stopAgent(agent);
}

// ---------------------------------------------------------------------------
// Shutdown under full load

// Full load: a writer at full speed, a delivery hanging at the endpoint and
// dashboard clients asking without pause.
class FullLoad {
 public:
  FullLoad(const std::string& log, int dashboardPort)
      : writer([log](std::stop_token st) {
          LineWriter w(log);
          while (!st.stop_requested()) w.Write(512);
        }) {
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([dashboardPort](std::stop_token st) {
        while (!st.stop_requested()) {
          if (httpGet(dashboardPort, "/api/metrics").empty()) std::this_thread::sleep_for(5ms);
        }
      });
    }
  }

 private:
  std::jthread writer;
  std::vector<std::jthread> clients;
};

// The agent on one log, its deliveries hanging at the endpoint, under full load.
class ShutdownUnderLoad : public ::testing::Test {
 protected:
  // Starts the agent with the keys of `extra` added and waits until it has
  // counted more than 10,000 lines.
  void Start(const json& extra = json::object()) {
    testing::WriteFile(log, "");
    ingest.SetDefault(testing::Reply::Hang());
    json cfg = baseConfig({log});
    cfg["endpoint"] = ingest.URL();
    cfg.update(extra);
    started = std::make_unique<Agent>(dir, cfg);
    ASSERT_TRUE(started->P().Running());
    load = std::make_unique<FullLoad>(log, started->Port());
    ASSERT_TRUE(
        started->WaitFor([](const AgentMetrics& m) { return m["lines_total"] > 10000; }, 60s));
  }

  TempDir dir;
  const std::string log = dir.file("app.log");
  testing::IngestServer ingest;
  std::unique_ptr<Agent> started;
  std::unique_ptr<FullLoad> load;  // stopped first
};

TEST_F(ShutdownUnderLoad, TermEndsStoppedWithStatusZeroWithinSixSeconds) {
  ASSERT_NO_FATAL_FAILURE(Start({{"line_queue_size", 5000}}));
  Agent& agent = *started;
  ASSERT_TRUE(ingest.WaitForRequests(1, 30s));  // a delivery is in flight

  auto t0 = Clock::now();
  agent.P().Signal(SIGTERM);
  int status = agent.P().Wait(30s);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("shutdown under load: status %d after %.3f s\n", status, secs);
  EXPECT_EQ(status, 0);
  EXPECT_LT(secs, 6.0);
  auto lines = agent.P().StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(testing::StripLogPrefix(lines.back()), "stopped");
}

TEST_F(ShutdownUnderLoad, SecondSignalEndsAtOnceWithStatusOne) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Agent& agent = *started;

  // A request that is half sent keeps the dashboard's graceful shutdown waiting
  // (up to its header deadline), so the first signal cannot finish the stop
  // before the second arrives.
  int held = testing::ConnectLoopback(agent.Port());
  ASSERT_GE(held, 0);
  ASSERT_TRUE(testing::SendAll(held, "GET /api/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  agent.P().Signal(SIGTERM);
  // The listener closes first in the shutdown: once connecting fails, the stop is under way.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        int fd = testing::ConnectLoopback(agent.Port());
        if (fd >= 0) close(fd);
        return fd < 0 || !agent.P().Running();
      },
      10s));
  ASSERT_TRUE(agent.P().Running()) << "stopped before the second signal\n" << agent.P().Stderr();
  auto t0 = Clock::now();
  agent.P().Signal(SIGINT);
  EXPECT_EQ(agent.P().Wait(10s), 1);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("second signal: exit after %.3f s\n", secs);
  EXPECT_LT(secs, 1.0);
  EXPECT_EQ(agent.P().Stderr().find("stopped"), std::string::npos);
  close(held);
}

}  // namespace
}  // namespace quellan
