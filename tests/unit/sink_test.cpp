// Tests for quellan-sink: the batch check, the per-batch line, its command line,
// and the server over real loopback sockets.
#include "serve/sink.h"

#include <gtest/gtest.h>

#include "sink_fixture.h"

namespace quellan {
namespace {

// kValid with `from` replaced by `to` (the first occurrence).
std::string mutate(const std::string& from, const std::string& to) {
  std::string s = kValid;
  auto at = s.find(from);
  if (at == std::string::npos) ADD_FAILURE() << "no " << from << " in the sample";
  else s.replace(at, from.size(), to);
  return s;
}

TEST(CheckBatch, AcceptsTheBatchDocument) {
  BatchCheck c = CheckBatch(kValid);
  ASSERT_EQ(c.Error, "");
  EXPECT_EQ(c.Batch.CollectorID, "0123456789ab");
  EXPECT_EQ(c.Batch.Hostname, "web-1");
  EXPECT_EQ(c.Batch.Timestamp, "2026-12-20T08:00:05.012Z");
  EXPECT_EQ(c.Batch.LinesTotal, 12u);
  using L = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(c.Batch.Levels, (L{{"ERROR", 2}, {"INFO", 9}, {"WARN", 1}}));
  EXPECT_EQ(c.Batch.Line, kValid);  // kept byte for byte
}

TEST(CheckBatch, FreshAgentBatchWithEmptyMapsIsValid) {
  const std::string fresh =
      R"({"collector_id":"1489f923c4dc","hostname":"","endpoint":"","timestamp":"2026-12-20T08:00:05Z",)"
      R"("levels":{},"counters":{},"http":{},"top_errors":[]})";
  BatchCheck c = CheckBatch(fresh);
  ASSERT_EQ(c.Error, "");
  EXPECT_EQ(c.Batch.LinesTotal, 0u);
  EXPECT_TRUE(c.Batch.Levels.empty());
  EXPECT_EQ(
      BatchSummary(c.Batch),
      "batch collector_id=1489f923c4dc timestamp=2026-12-20T08:00:05Z lines_total=0 levels=(none)");
}

TEST(CheckBatch, RejectsWithTheReason) {
  struct {
    std::string body;
    std::string want;  // a piece of the reason
  } cases[] = {
      {"", "not valid JSON"},
      {"{", "not valid JSON"},
      {kValid + "x", "not valid JSON"},
      {"[1,2]", "must be a JSON object"},
      {"null", "must be a JSON object"},
      {mutate(R"("hostname":"web-1",)", ""), "out of order"},
      {mutate(R"(,"top_errors":[{"key":"timeout","value":3},{"key":"refused","value":1}])", ""),
       "missing member \"top_errors\""},
      {mutate(R"("levels")", R"("extra":1,"levels")"), "unexpected member \"extra\""},
      {mutate(
           R"("levels":{"ERROR":2,"INFO":9,"WARN":1},"counters":{"batches_sent_total":2,"lines_total":12})",
           R"("counters":{"batches_sent_total":2,"lines_total":12},"levels":{"ERROR":2,"INFO":9,"WARN":1})"),
       "out of order"},
      {mutate(R"("web-1")", "7"), "\"hostname\" must be a string"},
      {mutate("0123456789ab", "0123456789AB"), "collector_id"},
      {mutate("0123456789ab", "0123456789a"), "collector_id"},
      {mutate("2026-12-20T08:00:05.012Z", "2026-12-20 08:00:05Z"), "timestamp"},
      {mutate("2026-12-20T08:00:05.012Z", "2026-12-20T08:00:05.010Z"), "timestamp"},
      {mutate("2026-12-20T08:00:05.012Z", "2026-12-20T08:00:05.Z"), "timestamp"},
      {mutate("2026-12-20T08:00:05.012Z", "2026-12-20T08:00:05.0123456789Z"), "timestamp"},
      {mutate("2026-12-20T08:00:05.012Z", "2026-12-20T08:00:05+00:00"), "timestamp"},
      {mutate(R"("ERROR":2)", R"("ERROR":-2)"), "\"levels\": value of \"ERROR\""},
      {mutate(R"("ERROR":2)", R"("ERROR":2.5)"), "\"levels\": value of \"ERROR\""},
      {mutate(R"("lines_total":12)", R"("lines_total":"12")"),
       "\"counters\": value of \"lines_total\""},
      {mutate(R"("lines_total":12)", R"("lines_total":18446744073709551616)"), "\"counters\""},
      {mutate(R"("http":{"2xx":7,"5xx":1})", R"("http":[])"), "\"http\" must be an object"},
      {mutate(R"([{"key":"timeout","value":3},{"key":"refused","value":1}])", R"({"a":1})"),
       "\"top_errors\" must be an array"},
      {mutate(R"({"key":"timeout","value":3})", R"({"value":3,"key":"timeout"})"), "top_errors[0]"},
      {mutate(R"({"key":"refused","value":1})", R"({"key":"refused"})"), "top_errors[1]"},
      {mutate(R"({"key":"refused","value":1})", R"("refused")"), "top_errors[1]"},
      {mutate(R"("value":3)", R"("value":3,"n":1)"), "top_errors[0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    BatchCheck got = CheckBatch(c.body);
    EXPECT_NE(got.Error.find(c.want), std::string::npos) << "reason: " << got.Error;
  }
}

TEST(CheckBatch, IndentedBodyIsStoredAsOneLine) {
  std::string indented = kValid;
  for (size_t at = 0; (at = indented.find(",\"", at)) != std::string::npos; at += 3) {
    indented.replace(at, 1, ",\r\n  ");
  }
  BatchCheck c = CheckBatch(indented);
  ASSERT_EQ(c.Error, "");
  EXPECT_EQ(c.Batch.Line.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(CheckBatch(c.Batch.Line).Batch.Levels, CheckBatch(kValid).Batch.Levels);
}

TEST(BatchSummary, NamesCollectorTimestampLinesAndLevels) {
  BatchInfo b;
  b.CollectorID = "0123456789ab";
  b.Timestamp = "2026-12-20T08:00:05.5Z";
  b.LinesTotal = 18446744073709551615ull;
  b.Levels = {{"ERROR", 2}, {"INFO\n", 9}};
  EXPECT_EQ(BatchSummary(b),
            "batch collector_id=0123456789ab timestamp=2026-12-20T08:00:05.5Z "
            "lines_total=18446744073709551615 levels=ERROR:2,INFO?:9");
}

TEST(ParseSinkArgs, OptionsDefaultsAndErrors) {
  using O = SinkArgs::Outcome;
  struct {
    std::vector<std::string> args;
    O want;
    std::string addr, path, out;
  } cases[] = {
      {{}, O::kOk, "127.0.0.1:9000", "/ingest", ""},
      {{"-addr", "127.0.0.1:9100", "--out=/tmp/b.jsonl"},
       O::kOk,
       "127.0.0.1:9100",
       "/ingest",
       "/tmp/b.jsonl"},
      {{"-path", "/v1/batches", "-addr=[::1]:9000"}, O::kOk, "[::1]:9000", "/v1/batches", ""},
      {{"-addr", "a:1", "-addr", "b:2"}, O::kOk, "b:2", "/ingest", ""},
      {{"-h"}, O::kHelp, "", "", ""},
      {{"--help"}, O::kHelp, "", "", ""},
      {{"-port", "9000"}, O::kError, "", "", ""},
      {{"-addr"}, O::kError, "", "", ""},
      {{"stray"}, O::kError, "", "", ""},
      {{"-path", "ingest"}, O::kError, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    SinkArgs got = parseSinkArgs(c.args);
    ASSERT_EQ(got.Result, c.want) << got.Error;
    if (c.want == O::kError) {
      EXPECT_NE(got.Error, "");
    }
    if (c.want != O::kOk) continue;
    EXPECT_EQ(got.Options.Addr, c.addr);
    EXPECT_EQ(got.Options.Path, c.path);
    EXPECT_EQ(got.Options.OutPath, c.out);
  }
  std::string usage = sinkUsage("quellan-sink");
  for (const char* opt : {"  -addr string\n", "  -out string\n", "  -path string\n"}) {
    EXPECT_NE(usage.find(opt), std::string::npos) << opt;
  }
}

class SinkServerTest : public ::testing::Test {
 protected:
  void Start(SinkOptions opt = {}) {
    opt.Addr = "127.0.0.1:0";
    opt.Logf = [this](std::string_view m) {
      std::lock_guard lock(mu);
      logs.emplace_back(m);
    };
    server = std::make_unique<SinkServer>(opt);
    Status st = server->Listen();
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_NE(server->BoundPort(), 0);
    runner = std::thread([this] { server->Run(); });
  }
  void TearDown() override {
    if (runner.joinable()) {
      server->Shutdown();
      runner.join();
    }
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }

  TempDir tmp;
  std::unique_ptr<SinkServer> server;
  std::thread runner;
  std::mutex mu;
  std::vector<std::string> logs;  // guarded by mu
};

TEST_F(SinkServerTest, AnswersEachRequestOnOneKeptAliveConnection) {
  SinkOptions opt;
  opt.OutPath = tmp.file("batches.jsonl");
  Start(opt);
  Client c(server->BoundPort());
  ASSERT_TRUE(c.ok());

  Reply r = c.Send("POST", "/ingest", kValid);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.head.find("Content-Length"), std::string::npos) << r.head;

  r = c.Send("POST", "/ingest", R"({"collector_id":"0123456789ab"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "missing member \"hostname\"\n");

  r = c.Send("POST", "/ingest?x=1", kValid, "application/json; charset=utf-8");
  EXPECT_EQ(r.status, 204);

  r = c.Send("POST", "/ingest", kValid, "text/plain");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Content-Type must be application/json"), std::string::npos);

  r = c.Send("GET", "/ingest", "");
  EXPECT_EQ(r.status, 405);
  EXPECT_NE(r.head.find("Allow: POST"), std::string::npos);

  for (const char* path : {"/", "/ingest/", "/metrics", "/Ingest"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(c.Send("POST", path, kValid).status, 404);
  }

  EXPECT_EQ(server->Accepted(), 2u);
  EXPECT_EQ(server->Rejected(), 2u);
  EXPECT_EQ(testing::ReadFile(opt.OutPath), kValid + "\n" + kValid + "\n");
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0],
            "batch collector_id=0123456789ab timestamp=2026-12-20T08:00:05.012Z lines_total=12 "
            "levels=ERROR:2,INFO:9,WARN:1");
  EXPECT_EQ(logs[1], "rejected batch: missing member \"hostname\"");
}

TEST_F(SinkServerTest, AppendsToAnExistingFileAndKeepsConcurrentLinesWhole) {
  SinkOptions opt;
  opt.OutPath = tmp.file("batches.jsonl");
  testing::WriteFile(opt.OutPath, "earlier\n");
  Start(opt);
  constexpr int kClients = 8, kEach = 25;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      Client c(server->BoundPort());
      for (int j = 0; j < kEach; ++j) ok += c.Send("POST", "/ingest", kValid).status == 204;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients * kEach);
  std::istringstream in(testing::ReadFile(opt.OutPath));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "earlier");
  int n = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(line, kValid);
    ++n;
  }
  EXPECT_EQ(n, kClients * kEach);
}

TEST_F(SinkServerTest, OversizedBodyIsRefused) {
  Start();
  Client c(server->BoundPort());
  // The declared length alone is enough for the refusal; no body follows.
  Reply r = c.Raw(
      "POST /ingest HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 2097152\r\n\r\n");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(server->Accepted(), 0u);
}

TEST(SinkServer, ShutdownBeforeOrDuringRunEndsIt) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before);
    SinkOptions opt;
    opt.Addr = "127.0.0.1:0";
    SinkServer server(opt);
    ASSERT_TRUE(server.Listen().ok());
    if (before) server.Shutdown();
    std::atomic<bool> done{false};
    std::thread t([&] {
      server.Run();
      done = true;
    });
    if (!before) {
      // An idle open connection must not hold the server up.
      Client idle(server.BoundPort());
      ASSERT_TRUE(idle.ok());
      server.Shutdown();
      EXPECT_TRUE(testing::WaitFor([&] { return done.load(); }, 10s));
    }
    t.join();
    EXPECT_TRUE(done);
  }
}

TEST(SinkServer, ListenReportsUnusableAddressAndOutputFile) {
  TempDir tmp;
  SinkOptions taken;
  taken.Addr = "127.0.0.1:0";
  SinkServer first(taken);
  ASSERT_TRUE(first.Listen().ok());
  struct {
    std::string addr, out, want;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(first.BoundPort()), "", "listen tcp 127.0.0.1:"},
      {"127.0.0.1", "", "missing port"},
      {"127.0.0.1:notaport", "", "listen"},
      {"127.0.0.1:0", tmp.file("no/such/dir/b.jsonl"), "open " + tmp.file("no/such/dir/b.jsonl")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr + " " + c.out);
    SinkOptions opt;
    opt.Addr = c.addr;
    opt.OutPath = c.out;
    SinkServer s(opt);
    Status st = s.Listen();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.want), std::string::npos) << st.message();
  }
}

// The address forms the sink takes: host:port, a name, an empty host for every
// interface, and a bracketed IPv6 address.
TEST(SinkServer, ServesOnEachAddressForm) {
  for (std::string addr : {"127.0.0.1:0", "localhost:0", ":0", "[::1]:0"}) {
    SCOPED_TRACE(addr);
    SinkOptions opt;
    opt.Addr = addr;
    SinkServer server(opt);
    Status st = server.Listen();
    if (addr == "[::1]:0" && !st.ok()) continue;  // no IPv6 loopback here
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_NE(server.BoundPort(), 0);
    std::thread t([&] { server.Run(); });
    if (addr[0] != '[') {
      Client c(server.BoundPort());
      EXPECT_TRUE(c.ok());
      if (c.ok()) {
        EXPECT_EQ(c.Send("POST", "/ingest", kValid).status, 204);
      }
    }
    server.Shutdown();
    t.join();
    EXPECT_EQ(server.Accepted(), addr[0] != '[' ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quellan
