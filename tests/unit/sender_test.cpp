// The shipper against a real ingest server on loopback: outcomes and counters,
// retries and their spacing, time-outs, cancellation, the exact request, and
// credentials kept out of every text a person sees.
#include "deliver/shipper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <mutex>
#include <thread>

#include "pipeline/documents.h"
#include "ingest_server.h"
#include "base/os.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUELLAN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUELLAN_SANITIZED 1
#endif
#endif

namespace quellan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::IngestServer;
using testing::Reply;

BatchPayload sampleBatch() {
  return testing::SampleBatch("http://127.0.0.1/ingest", {{"2xx", 3}, {"5xx", 1}});
}

// Collects what the shipper logs; safe to read while the shipper runs.
class LogSink {
 public:
  LogFunc Func() {
    return [this](std::string_view m) {
      std::lock_guard lock(mu);
      lines.emplace_back(m);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu);
    return lines;
  }

 private:
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

// SendBatches on its own thread over a queue the test fills.
class Shipper {
 public:
  explicit Shipper(SendOptions o, size_t capacity = 64) : queue(capacity) {
    o.In = &queue;
    thread = std::thread([this, o = std::move(o)]() mutable {
      SendBatches(stop.get_token(), std::move(o));
      returned.store(Clock::now().time_since_epoch().count());
    });
  }
  ~Shipper() {
    stop.request_stop();
    if (thread.joinable()) thread.join();
  }
  void Offer(BatchPayload b = sampleBatch()) { ASSERT_TRUE(queue.Offer(b)); }
  // Cancels the root token; returns how long SendBatches took to return.
  Clock::duration Cancel() {
    auto t0 = Clock::now();
    stop.request_stop();
    thread.join();
    return Clock::time_point(Clock::duration(returned.load())) - t0;
  }
  bool Returned() const { return returned.load() != 0; }

  BoundedQueue<BatchPayload> queue;

 private:
  std::stop_source stop;
  std::atomic<Clock::rep> returned{0};
  std::thread thread;
};

class SendBatchesTest : public ::testing::Test {
 protected:
  SendOptions Options(std::string endpoint) {
    SendOptions o;
    o.Metrics = metrics;
    o.Endpoint = std::move(endpoint);
    o.HTTPTimeout = 5s;
    o.RetryMax = 0;
    o.RetryBase = 20ms;
    o.RetryCap = 1s;
    o.Logf = logs.Func();
    return o;
  }
  uint64_t Counter(std::string_view name) const {
    auto c = metrics->Snapshot("", "", "", 8).Counters;
    auto it = c.find(name);
    return it == c.end() ? 0 : it->second;
  }
  uint64_t Sent() const { return Counter(kBatchesSentTotal); }
  uint64_t Failed() const { return Counter(kBatchesFailedTotal); }
  bool WaitOutcomes(uint64_t n, std::chrono::milliseconds timeout = 20s) {
    return testing::WaitFor([&] { return Sent() + Failed() >= n; }, timeout);
  }
  // The shipper counts a failed batch before it logs it, so a test that reads
  // the log after WaitOutcomes first waits for the line to arrive.
  bool WaitLogLines(size_t n, std::chrono::milliseconds timeout = 20s) {
    return testing::WaitFor([&] { return logs.Lines().size() >= n; }, timeout);
  }
  // Gaps between the arrivals of consecutive requests.
  std::vector<std::chrono::milliseconds> Gaps() const {
    auto reqs = server.Requests();
    std::vector<std::chrono::milliseconds> out;
    for (size_t i = 1; i < reqs.size(); ++i) {
      out.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(reqs[i].At - reqs[i - 1].At));
    }
    return out;
  }

  IngestServer server;
  std::shared_ptr<Metrics> metrics = NewMetrics(SeriesWindow{});
  LogSink logs;
};

TEST(StringsEmpty, OnlySpaceTabCRLFAreBlank) {
  struct {
    std::string in;
    bool want;
  } cases[] = {
      {"", true},    {" ", true},         {" \t\r\n", true}, {"\v", false},
      {"\f", false}, {"\xc2\xa0", false}, {" x ", false},    {std::string(1, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(stringsEmpty(c.in), c.want);
  }
}

TEST(DisplayEndpoint, MasksOnlyThePassword) {
  struct {
    std::string in, want;
  } cases[] = {
      {"http://user:secret@host:9000/ingest", "http://user:***@host:9000/ingest"},
      {"https://u:p%40ss@host/x?y=1", "https://u:***@host/x?y=1"},
      {"http://u:pa@ss@host/", "http://u:***@host/"},  // everything up to the last "@"
      {"http://u:p:q@host", "http://u:***@host"},
      {"  http://u:s@h/ ", "  http://u:***@h/ "},  // blanks kept as written
      {"http:///u:s@h/", "http:///u:***@h/"},
      {"u:s@h:9000/x", "u:***@h:9000/x"},  // curl guesses the scheme
      {"HTTP://U:S@H", "HTTP://U:***@H"},
      // Nothing to hide.
      {"http://127.0.0.1:9000/ingest", "http://127.0.0.1:9000/ingest"},
      {"http://user@host/x", "http://user@host/x"},
      {"http://u:@host/", "http://u:@host/"},
      {"http://host/p?q=a:b@c", "http://host/p?q=a:b@c"},
      {"http://host/a:b@c", "http://host/a:b@c"},
      {"http://host#a:b@c", "http://host#a:b@c"},
      {"", ""},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(displayEndpoint(c.in), c.want);
  }
}

// A password written so that a URL parser would not read it as one, with
// "/", "?", "#", "@" or ";" inside, percent-encoded, or before an IPv6 host, is
// still masked; an endpoint that seems to hold one but cannot be read is not
// shown at all.
TEST(DisplayEndpoint, MasksThePasswordHoweverItIsWritten) {
  struct {
    std::string in, want;
  } cases[] = {
      {"http://user:pa/ss@host/ingest", "http://user:***@host/ingest"},
      {"http://user:pa?ss@host/ingest", "http://user:***@host/ingest"},
      {"http://user:pa#ss@host/ingest", "http://user:***@host/ingest"},
      {"http://user:pa/s?s#s@host:9000/ingest?x=1", "http://user:***@host:9000/ingest?x=1"},
      {"http://user:12/34@host/ingest", "http://user:***@host/ingest"},  // a port-like start
      {"http://user:p@ss@host/ingest", "http://user:***@host/ingest"},
      {"http://user:pa;ss@host/ingest", "http://user:***@host/ingest"},
      {"http://user:pa%2Fss%40x@host/ingest", "http://user:***@host/ingest"},
      {"http://user:pw@[::1]:9000/ingest", "http://user:***@[::1]:9000/ingest"},
      {"http://user:pa/ss@[::1]:9000/ingest", "http://user:***@[::1]:9000/ingest"},
      {"HTTPS://user:pa/ss@HOST/ingest", "HTTPS://user:***@HOST/ingest"},
      {"Https://user:pw@host", "Https://user:***@host"},
      {"user:pa/ss@host/ingest", "user:***@host/ingest"},
      // Seems to hold a password, but no host follows any "@".
      {"http://user:pa/ss@", "<endpoint hidden: unparsable URL>"},
      {"http://user:pa/ss@/ingest", "<endpoint hidden: unparsable URL>"},
      {"http://user:pa/ss@<host>", "<endpoint hidden: unparsable URL>"},
      // An IPv6 host with an "@" in the path holds no password.
      {"http://[::1]:9000/a@b", "http://[::1]:9000/a@b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string shown = displayEndpoint(c.in);
    EXPECT_EQ(shown, c.want);
  }
}

TEST(BackoffDelay, DoublesThenSaturatesAtTheCap) {
  const std::chrono::nanoseconds base = 500ms, cap = 30s;
  struct {
    int64_t n;
    std::chrono::nanoseconds want;
  } cases[] = {
      {1, 500ms}, {2, 1s},  {3, 2s},   {4, 4s},   {5, 8s},    {6, 16s},
      {7, 30s},   {8, 30s}, {63, 30s}, {64, 30s}, {100, 30s}, {INT64_MAX, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(backoffDelay(c.n, base, cap), c.want);
  }
  // Never shorter than the one before, whatever the attempt number.
  std::chrono::nanoseconds prev{0};
  for (int64_t n = 1; n <= 200; ++n) {
    auto d = backoffDelay(n, base, cap);
    EXPECT_GE(d, prev) << n;
    EXPECT_LE(d, cap) << n;
    prev = d;
  }
  // A base above the cap gives the cap; doubling past the 64-bit range gives the cap.
  EXPECT_EQ(backoffDelay(1, 1s, 100ms), 100ms);
  EXPECT_EQ(backoffDelay(5, 1s, 100ms), 100ms);
  const std::chrono::nanoseconds huge{INT64_C(1) << 62}, max{INT64_MAX};
  EXPECT_EQ(backoffDelay(1, huge, max), huge);
  EXPECT_EQ(backoffDelay(2, huge, max), max);
  EXPECT_EQ(backoffDelay(3, huge, max), max);
}

TEST(SleepCtxErr, FullDelayOrTokenFirst) {
  std::stop_source src;
  auto t0 = Clock::now();
  EXPECT_TRUE(sleepCtxErr(src.get_token(), 50ms));
  EXPECT_GE(Clock::now() - t0, 50ms);

  EXPECT_TRUE(sleepCtxErr(src.get_token(), 0ms));
  EXPECT_TRUE(sleepCtxErr(src.get_token(), -1s));

  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);  // lets the wait begin before the token stops
    src.request_stop();
  });
  t0 = Clock::now();
  EXPECT_FALSE(sleepCtxErr(src.get_token(), 60s));
  EXPECT_LT(Clock::now() - t0, 5s);
  canceller.join();

  t0 = Clock::now();
  EXPECT_FALSE(sleepCtxErr(src.get_token(), 60s));  // already stopped
  EXPECT_LT(Clock::now() - t0, 1s);
}

// A wait at the top of the duration range (a saturated setting) is a very long
// wait, not none: it still ends only on the token.
TEST(SleepCtxErr, LongestDelayWaitsForTheToken) {
  for (auto d :
       {std::chrono::nanoseconds::max(), std::chrono::nanoseconds(INT64_MAX - 1000000000)}) {
    SCOPED_TRACE(d.count());
    std::stop_source src;
    std::thread canceller([&] {
      std::this_thread::sleep_for(50ms);
      src.request_stop();
    });
    EXPECT_FALSE(sleepCtxErr(src.get_token(), d));
    EXPECT_TRUE(src.stop_requested()) << "the wait ended before the token";
    canceller.join();
  }
}

TEST_F(SendBatchesTest, AnyTwoHundredIsSuccessAtTheFirstAttempt) {
  server.Script(
      {Reply::Status(200, "OK"), Reply::Status(204, "No Content"), Reply::Status(299, "Whatever")});
  auto o = Options(server.URL());
  o.RetryMax = 3;
  Shipper s(o);
  for (int i = 0; i < 3; ++i) s.Offer();
  ASSERT_TRUE(WaitOutcomes(3));
  EXPECT_EQ(Sent(), 3u);
  EXPECT_EQ(Failed(), 0u);
  EXPECT_EQ(server.RequestCount(), 3u);
  EXPECT_TRUE(logs.Lines().empty());
  // One client for the shipper's life: every delivery went over one kept-alive connection.
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(SendBatchesTest, BodyIsTheCompactBatchSentOnceWithItsExactLength) {
  // Large enough that curl would otherwise ask for 100-continue and wait.
  BatchPayload big = sampleBatch();
  for (int i = 0; i < 40000; ++i) big.Levels["level-" + std::to_string(i) + "<&>\t\xff"] = i;
  const std::string want = EncodeBatchCompact(big);
  ASSERT_GT(want.size(), 1u << 20);
  ASSERT_EQ(want.find('\n'), want.npos);
  ASSERT_EQ(want.back(), '}');

  server.Script({Reply::Status(500, "Internal Server Error")});
  auto o = Options(server.URL("/v1/ingest?token=abc"));
  o.RetryMax = 1;
  Shipper s(o);
  s.Offer(big);
  ASSERT_TRUE(WaitOutcomes(1));
  EXPECT_EQ(Sent(), 1u);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Target, "/v1/ingest?token=abc");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(want.size()));
    EXPECT_FALSE(r.HasHeader("Expect"));
    EXPECT_FALSE(r.HasHeader("Transfer-Encoding"));
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_TRUE(r.Body == want) << "body differs from the compact encoding";
  }
}

TEST_F(SendBatchesTest, FailedAttemptThenSuccessWaitsRetryBaseOnce) {
  server.Script({Reply::Status(500, "Internal Server Error")});
  auto o = Options(server.URL());
  o.RetryMax = 5;
  o.RetryBase = 200ms;
  Shipper s(o);
  s.Offer();
  ASSERT_TRUE(WaitOutcomes(1));
  EXPECT_EQ(Sent(), 1u);
  EXPECT_EQ(Failed(), 0u);
  EXPECT_TRUE(logs.Lines().empty());
  ASSERT_EQ(server.RequestCount(), 2u);
  auto gaps = Gaps();
  EXPECT_GE(gaps[0], 198ms);
  EXPECT_LT(gaps[0], 1500ms);
}

TEST_F(SendBatchesTest, StatusOutsideTwoHundredsFailsEveryAttemptWithTheStatusText) {
  struct {
    Reply reply;
    std::string text;
  } cases[] = {
      {Reply::Status(404, "Not Found"), "404 Not Found"},
      {Reply::Status(418, "I'm a teapot"), "418 I'm a teapot"},
      {Reply::Status(500, ""), "500"},
      {[] {  // not followed: a redirect is an answer like any other
         Reply r = Reply::Status(301, "Moved Permanently");
         r.ExtraHeaders = "Location: /elsewhere\r\n";
         return r;
       }(),
       "301 Moved Permanently"},
      {[] {  // the final status line counts, not the interim one
         Reply r = Reply::Status(503, "Service Unavailable");
         r.Interim = "HTTP/1.1 100 Continue\r\n\r\n";
         return r;
       }(),
       "503 Service Unavailable"},
  };
  uint64_t batches = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IngestServer srv;
    srv.SetDefault(c.reply);
    auto o = Options(srv.URL());
    o.RetryMax = 2;
    o.RetryBase = 10ms;
    Shipper s(o);
    s.Offer();
    ++batches;
    ASSERT_TRUE(WaitOutcomes(batches));
    ASSERT_TRUE(WaitLogLines(batches));
    EXPECT_EQ(Failed(), batches);
    EXPECT_EQ(Sent(), 0u);
    EXPECT_EQ(srv.RequestCount(), 3u);  // RetryMax + 1
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), batches);
    EXPECT_EQ(lines.back(), "post failed: " + c.text);
  }
}

TEST_F(SendBatchesTest, RetryMaxZeroMakesOneAttemptAndNoWait) {
  server.SetDefault(Reply::Status(503, "Service Unavailable"));
  auto o = Options(server.URL());
  o.RetryMax = 0;
  o.RetryBase = 10s;  // a wait would show as a stuck delivery
  Shipper s(o);
  s.Offer();
  s.Offer();
  ASSERT_TRUE(WaitOutcomes(2, 5s));
  ASSERT_TRUE(WaitLogLines(2, 5s));
  EXPECT_EQ(Failed(), 2u);
  EXPECT_EQ(server.RequestCount(), 2u);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>(2, "post failed: 503 Service Unavailable"));
}

TEST_F(SendBatchesTest, CapBoundsEveryWait) {
  server.SetDefault(Reply::Status(500, "Internal Server Error"));
  auto o = Options(server.URL());
  o.RetryMax = 3;
  o.RetryBase = 1s;
  o.RetryCap = 100ms;
  Shipper s(o);
  s.Offer();
  ASSERT_TRUE(WaitOutcomes(1));
  EXPECT_EQ(Failed(), 1u);
  ASSERT_EQ(server.RequestCount(), 4u);
  for (auto g : Gaps()) {
    EXPECT_GE(g, 98ms);
    EXPECT_LT(g, 800ms);  // well short of the 1 s base
  }
}

TEST_F(SendBatchesTest, TimeoutCoversAServerThatNeverAnswersAndASlowBody) {
  struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"never answers", Reply::Hang()},
      // Status and headers at once, then 100 bytes over 5 s.
      {"slow body", Reply::SlowBody(100, 50ms)},
  };
  uint64_t batches = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IngestServer srv;
    srv.SetDefault(c.reply);
    auto o = Options(srv.URL());
    o.HTTPTimeout = 400ms;
    Shipper s(o);
    auto t0 = Clock::now();
    s.Offer();
    ++batches;
    ASSERT_TRUE(WaitOutcomes(batches));
    ASSERT_TRUE(WaitLogLines(batches));
    auto took = Clock::now() - t0;
    EXPECT_EQ(Failed(), batches);
    EXPECT_GE(took, 390ms);
    EXPECT_LT(took, 3s);
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), batches);
    EXPECT_EQ(lines.back().rfind("post failed: Post \"" + srv.URL() + "\": ", 0), 0u)
        << lines.back();
    EXPECT_NE(lines.back().find("timed out"), std::string::npos) << lines.back();
  }
}

TEST_F(SendBatchesTest, DroppedConnectionIsRetried) {
  server.Script({Reply::Drop(), Reply::Drop()});
  auto o = Options(server.URL());
  o.RetryMax = 1;
  {
    Shipper s(o);
    s.Offer();  // both attempts dropped
    s.Offer();  // a fresh connection answers 200
    ASSERT_TRUE(WaitOutcomes(2));
    ASSERT_TRUE(WaitLogLines(1));
  }
  EXPECT_EQ(Failed(), 1u);
  EXPECT_EQ(Sent(), 1u);
  EXPECT_EQ(server.RequestCount(), 3u);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("post failed: Post \"" + server.URL() + "\": ", 0), 0u) << lines[0];
}

TEST_F(SendBatchesTest, InvalidURLFailsEveryAttemptWithTheClientsText) {
  const std::string cases[] = {
      "http://[::1",
      "http://127.0.0.1:99999/ingest",
      "ftp://127.0.0.1/ingest",
      "file:///etc/passwd",
      "http://exa mple/",
      "  " + server.URL() + "  ",  // not blank: used unchanged, blanks included
  };
  uint64_t batches = 0;
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    auto o = Options(url);
    o.RetryMax = 2;
    o.RetryBase = 100ms;
    Shipper s(o);
    auto t0 = Clock::now();
    s.Offer();
    ++batches;
    ASSERT_TRUE(WaitOutcomes(batches));
    ASSERT_TRUE(WaitLogLines(batches));
    EXPECT_GE(Clock::now() - t0, 290ms);  // the waits between attempts still happen
    EXPECT_EQ(Failed(), batches);
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), batches);
    std::string prefix = "post failed: Post \"" + url + "\": ";
    EXPECT_EQ(lines.back().rfind(prefix, 0), 0u) << lines.back();
    EXPECT_GT(lines.back().size(), prefix.size()) << lines.back();
  }
  EXPECT_EQ(Sent(), 0u);
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(SendBatchesTest, BlankEndpointCountsSentWithoutARequest) {
  for (std::string blank : {"", " ", " \t\r\n"}) {
    Shipper s(Options(blank));
    s.Offer();
    s.Offer();
    EXPECT_TRUE(testing::WaitFor([&] { return s.queue.Size() == 0; }));
  }
  ASSERT_TRUE(WaitOutcomes(6));
  EXPECT_EQ(Sent(), 6u);
  EXPECT_EQ(Failed(), 0u);
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(SendBatchesTest, CancelDuringWaitReturnsAtOnce) {
  server.SetDefault(Reply::Status(500, "Internal Server Error"));
  auto o = Options(server.URL());
  o.RetryMax = 5;
  o.RetryBase = 400ms;  // the second wait is 800 ms
  o.RetryCap = 30s;
  Shipper s(o);
  s.Offer();
  ASSERT_TRUE(server.WaitForRequests(2));
  auto took = s.Cancel();
  EXPECT_LT(took, 500ms);
  EXPECT_EQ(Failed(), 1u);
  EXPECT_EQ(Sent(), 0u);
  EXPECT_EQ(server.RequestCount(), 2u);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"post failed: context canceled"});
}

TEST_F(SendBatchesTest, CancelDuringExchangeAbortsItInFlight) {
  server.SetDefault(Reply::Hang());
  auto o = Options(server.URL());
  o.HTTPTimeout = 60s;
  o.RetryMax = 3;
  Shipper s(o);
  s.Offer();
  s.Offer();  // never taken: the loop returns on the cancelled token
  ASSERT_TRUE(server.WaitForRequests(1));
  auto took = s.Cancel();
  EXPECT_LT(took, 500ms);
  EXPECT_TRUE(server.WaitForPeerCloses(1, 2s)) << "the connection was left open";
  EXPECT_EQ(Failed(), 1u);
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"post failed: context canceled"});
}

TEST_F(SendBatchesTest, ClosedQueueEndsTheLoop) {
  BoundedQueue<BatchPayload> q(4);
  BatchPayload b = sampleBatch();
  ASSERT_TRUE(q.Offer(b));
  q.Close();
  auto o = Options(server.URL());
  o.In = &q;
  std::stop_source never;
  SendBatches(never.get_token(), o);  // returns after the one batch left
  EXPECT_EQ(Sent(), 1u);
  EXPECT_EQ(server.RequestCount(), 1u);

  SendOptions none;  // no queue at all
  SendBatches(never.get_token(), none);
}

TEST_F(SendBatchesTest, ZeroDurationsFallBackToTheDefaults) {
  // RetryBase 0 means 500 ms between attempts; HTTPTimeout 0 means 5 s, not "no limit".
  server.Script({Reply::Status(500, "Internal Server Error")});
  IngestServer hang;
  hang.SetDefault(Reply::Hang());
  SendOptions o = Options(server.URL());
  o.HTTPTimeout = o.RetryBase = o.RetryCap = std::chrono::nanoseconds(0);
  o.RetryMax = 1;
  SendOptions h = Options(hang.URL());
  h.HTTPTimeout = h.RetryBase = h.RetryCap = std::chrono::nanoseconds(0);
  h.Logf = nullptr;  // absent: discards
  Shipper s1(o), s2(h);
  auto t0 = Clock::now();
  s1.Offer();
  s2.Offer();
  ASSERT_TRUE(WaitOutcomes(2, 30s));
  auto took = Clock::now() - t0;
  EXPECT_EQ(Sent(), 1u);
  EXPECT_EQ(Failed(), 1u);
  auto gaps = Gaps();
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_GE(gaps[0], 495ms);
  EXPECT_LT(gaps[0], 2s);
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(SendBatchesTest, PasswordReachesTheServerButNoLogLine) {
  const std::string userinfo = "agent:hunter2@";
  server.SetDefault(Reply::Status(401, "Unauthorized"));
  IngestServer hang;
  hang.SetDefault(Reply::Hang());
  const std::string closed = std::to_string(testing::FreePort());
  auto withAuth = [&](const std::string& url) {
    return url.substr(0, 7) + userinfo + url.substr(7);
  };
  const std::string cases[] = {
      withAuth(server.URL()),                                    // status failure
      withAuth(hang.URL()),                                      // time-out
      "http://" + userinfo + "127.0.0.1:" + closed + "/ingest",  // refused
      "http://" + userinfo + "127.0.0.1:99999/ingest",           // invalid port
      "http://" + userinfo + "@127.0.0.1:" + closed + "/",
      "http://agent:hunter%32@127.0.0.1:" + closed + "/",  // percent-encoded
      "http://" + userinfo + "localhost:" + closed + "/",  // a name, looked up on this machine only
      "http://agent:hunter2/x@127.0.0.1:" + closed + "/",  // written raw: no URL parser's password
      "http://agent:hunter2?x#y@127.0.0.1:" + closed + "/",
      "http://agent:12/hunter2@127.0.0.1:" + closed + "/",
  };
  uint64_t batches = 0;
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    auto o = Options(url);
    o.HTTPTimeout = 300ms;
    Shipper s(o);
    s.Offer();
    ++batches;
    ASSERT_TRUE(WaitOutcomes(batches));
    ASSERT_TRUE(WaitLogLines(batches));
  }
  EXPECT_EQ(Failed(), batches);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), batches);
  EXPECT_EQ(lines[0], "post failed: 401 Unauthorized");
  for (const auto& l : lines) {
    SCOPED_TRACE(l);
    EXPECT_EQ(l.find("hunter"), std::string::npos);
  }
  EXPECT_NE(lines[1].find("agent:***@127.0.0.1:" + std::to_string(hang.Port())), std::string::npos);
  // curl sends the user information as Basic authentication.
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic YWdlbnQ6aHVudGVyMg==");  // agent:hunter2
  ASSERT_EQ(hang.RequestCount(), 1u);
  EXPECT_EQ(hang.Requests()[0].Header("Authorization"), "Basic YWdlbnQ6aHVudGVyMg==");
}

TEST_F(SendBatchesTest, ThousandsOfFailuresNeverEndTheShipper) {
  constexpr int kFailures = 2000;
  server.Script(std::vector<Reply>(kFailures, Reply::Status(500, "Internal Server Error")));
  BoundedQueue<BatchPayload> q(kFailures + 1);
  for (int i = 0; i <= kFailures; ++i) {
    BatchPayload b = sampleBatch();
    ASSERT_TRUE(q.Offer(b));
  }
  q.Close();
  auto o = Options(server.URL());
  o.In = &q;
  std::stop_source never;
  SendBatches(never.get_token(), o);
  EXPECT_EQ(Failed(), static_cast<uint64_t>(kFailures));
  EXPECT_EQ(Sent(), 1u);  // the last one, after all those failures
  EXPECT_EQ(logs.Lines().size(), static_cast<size_t>(kFailures));
  EXPECT_EQ(server.Connections(), 1);
}

size_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(PostWithRetry, MemoryStaysFlatOverThousandsOfFailedDeliveries) {
  HTTPClient client(1s);
  const std::string url = "http://u:p@127.0.0.1:" + std::to_string(testing::FreePort()) + "/ingest";
  const BatchPayload b = sampleBatch();
  std::stop_source never;
  auto deliver = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Status st = postWithRetry(never.get_token(), client, url, b, 0, 1ms, 1ms);
      ASSERT_FALSE(st.ok());
      ASSERT_EQ(st.message().find("u:p@"), std::string::npos) << st.message();
    }
  };
  deliver(500);  // warm up caches and the allocator
  size_t before = residentBytes();
  deliver(5000);
  size_t after = residentBytes();
  RecordProperty("rss_growth_bytes", std::to_string(after > before ? after - before : 0));
#ifndef QUELLAN_SANITIZED
  // Sanitizer runtimes keep freed memory in quarantine; they check leaks instead.
  EXPECT_LT(after, before + (4u << 20)) << "before " << before << " after " << after;
#endif
}

}  // namespace
}  // namespace quellan
