// One Remote Write target's task against a loopback receiver written here:
// the request as sent, retries in order, refusals dropped and logged once, a
// full queue, the last request at the stop, and a target that never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "deliver/remote_write.h"
#include "ingest_server.h"
#include "test_util.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using testing::IngestServer;
using testing::Reply;

// A reader of the WriteRequest wire format, written from the protocol's field
// numbers, independent of the encoder.
struct Decoded {
  std::map<std::string, std::string> Labels;
  double Value = 0;
  int64_t Ts = 0;
};

bool readVarint(std::string_view& b, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !b.empty(); shift += 7) {
    const auto c = static_cast<unsigned char>(b[0]);
    b.remove_prefix(1);
    v |= uint64_t(c & 0x7f) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

// Calls `f(field, bytes)` for each length-delimited field and `g(field, raw)`
// for the others (the varint or the eight fixed bytes).
template <class F>
bool fields(std::string_view b, F f) {
  while (!b.empty()) {
    uint64_t key = 0, len = 0;
    if (!readVarint(b, key)) return false;
    const uint64_t field = key >> 3, wire = key & 7;
    if (wire == 2) {
      if (!readVarint(b, len) || len > b.size()) return false;
      f(field, wire, b.substr(0, len), 0);
      b.remove_prefix(len);
    } else if (wire == 1) {
      if (b.size() < 8) return false;
      uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits |= uint64_t(static_cast<unsigned char>(b[i])) << (8 * i);
      f(field, wire, std::string_view(), bits);
      b.remove_prefix(8);
    } else if (wire == 0) {
      uint64_t v = 0;
      if (!readVarint(b, v)) return false;
      f(field, wire, std::string_view(), v);
    } else {
      return false;
    }
  }
  return true;
}

std::vector<Decoded> decodeBody(const std::string& body) {
  std::string raw;
  EXPECT_TRUE(SnappyBlockUncompress(body, raw));
  std::vector<Decoded> out;
  EXPECT_TRUE(fields(raw, [&](uint64_t f, uint64_t, std::string_view ts, uint64_t) {
    if (f != 1) return;
    Decoded d;
    fields(ts, [&](uint64_t tf, uint64_t, std::string_view m, uint64_t) {
      if (tf == 1) {
        std::string name, value;
        fields(m, [&](uint64_t lf, uint64_t, std::string_view s, uint64_t) {
          (lf == 1 ? name : value) = std::string(s);
        });
        d.Labels[name] = value;
      } else if (tf == 2) {
        fields(m, [&](uint64_t sf, uint64_t, std::string_view, uint64_t v) {
          if (sf == 1) d.Value = std::bit_cast<double>(v);
          if (sf == 2) d.Ts = static_cast<int64_t>(v);
        });
      }
    });
    out.push_back(std::move(d));
  }));
  return out;
}

// A counter the test moves: each reading shows its value.
struct Counter {
  std::atomic<int> n{0};
  std::vector<Family> Families() {
    Family f;
    f.Name = "quellan_test_total";
    f.Help = "test";
    f.Type = FamilyType::kCounter;
    f.Samples.push_back({"", {{"service", "nginx"}, {"job", "own"}}, static_cast<double>(n.fetch_add(1))});
    return {f};
  }
};

struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFunc Func() {
    return [this](std::string_view m) {
      std::lock_guard lock(mu);
      lines.emplace_back(m);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

RemoteWriteOptions options(const std::string& url, Counter& c, Logs& logs) {
  RemoteWriteOptions o;
  o.Target.URL = url;
  o.Target.Labels = {{"env", "prod"}, {"service", "overridden-by-the-series"}};
  o.Interval = 20ms;
  o.HTTPTimeout = 2s;
  o.RetryBase = 5ms;
  o.RetryCap = 20ms;
  o.Collect = [&c] { return c.Families(); };
  o.Instance = "web-1";
  o.UserAgent = "Quellan/9.9.9";
  o.Stats = std::make_shared<RemoteWriteStats>(url);
  o.Logf = logs.Func();
  return o;
}

double valueOf(const testing::IngestRequest& r) {
  auto series = decodeBody(r.Body);
  EXPECT_EQ(series.size(), 1u);
  return series.empty() ? -1 : series[0].Value;
}

TEST(RemoteWriteDelivery, RequestAsSentAndALastOneAtTheStop) {
  IngestServer server;
  Counter c;
  Logs logs;
  RemoteWriteOptions o = options(server.URL("/api/v1/write"), c, logs);
  o.Interval = 1h;  // one reading at the start, one at the stop
  auto stats = o.Stats;
  std::jthread task([o = std::move(o)](std::stop_token t) mutable { RunRemoteWrite(t, std::move(o)); });
  // Stopped once the first is answered: a request cut by the stop is sent again.
  ASSERT_TRUE(testing::WaitFor([&] { return stats->Sent.load() == 1; }));
  task.request_stop();
  task.join();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Target, "/api/v1/write");
  EXPECT_EQ(r.Header("Content-Encoding"), "snappy");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(r.Header("X-Prometheus-Remote-Write-Version"), "0.1.0");
  EXPECT_EQ(r.Header("User-Agent"), "Quellan/9.9.9");
  auto series = decodeBody(r.Body);
  ASSERT_EQ(series.size(), 1u);
  // The series' own labels win over the target's; instance comes from the host.
  const std::map<std::string, std::string> want = {{"__name__", "quellan_test_total"},
                                                   {"env", "prod"},
                                                   {"instance", "web-1"},
                                                   {"job", "own"},
                                                   {"service", "nginx"}};
  EXPECT_EQ(series[0].Labels, want);
  EXPECT_EQ(series[0].Value, 0);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_GT(series[0].Ts, now - 60000);
  EXPECT_LE(series[0].Ts, now);
  // The stop's reading: the value as it stood then, later in time.
  auto last = decodeBody(reqs[1].Body);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].Value, 1);
  EXPECT_GT(last[0].Ts, series[0].Ts);
  EXPECT_EQ(stats->Sent.load(), 2u);
  EXPECT_EQ(stats->Samples.load(), 2u);
  EXPECT_EQ(stats->QueueLength.load(), 0u);
  EXPECT_GT(stats->LastSuccessMs.load(), now - 60000);
  EXPECT_TRUE(logs.Get().empty());
}

TEST(RemoteWriteDelivery, RetriesInOrderAndDropsWhatTheTargetRefuses) {
  IngestServer server;
  // A transport failure (on the first connection: curl itself sends again on
  // a reused one that died), 503, 429 with Retry-After 0, then 200: one
  // request held through all three; then a 400 that drops the next, and two
  // more 400s with the same text, logged once. The back-off alone would
  // wait at most 20 ms; the 429 asks for a second.
  Reply tooMany = Reply::Status(429, "Too Many Requests");
  tooMany.ExtraHeaders = "Retry-After: 1\r\n";
  server.Script({Reply::Drop(), Reply::Status(503, "Service Unavailable"), tooMany,
                 Reply::Status(200, "OK"), Reply::Status(400, "Bad Request"),
                 Reply::Status(400, "Bad Request"), Reply::Status(400, "Bad Request")});
  Counter c;
  Logs logs;
  RemoteWriteOptions o = options(server.URL("/w"), c, logs);
  o.RetryCap = 2s;
  auto stats = o.Stats;
  std::jthread task([o = std::move(o)](std::stop_token t) mutable { RunRemoteWrite(t, std::move(o)); });
  ASSERT_TRUE(server.WaitForRequests(12));
  task.request_stop();
  task.join();
  auto reqs = server.Requests();
  // The first four attempts carry the same request, the first reading.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(reqs[i].Body, reqs[0].Body) << i;
  EXPECT_GE(reqs[3].At - reqs[2].At, 900ms);
  // Every later request is a later reading than the one before it: in order,
  // none sent twice once taken or refused, but for the one the stop may cut.
  double prev = valueOf(reqs[3]);
  int repeats = 0;
  for (size_t i = 4; i < reqs.size(); ++i) {
    const double v = valueOf(reqs[i]);
    EXPECT_GE(v, prev) << i;
    repeats += v == prev;
    prev = v;
  }
  EXPECT_LE(repeats, 1);
  EXPECT_EQ(stats->Retried.load(), 3u);
  EXPECT_EQ(stats->Dropped.load(), 3u);
  EXPECT_EQ(stats->Sent.load(), reqs.size() - 6 - repeats);
  int refusedLines = 0, retryLines = 0;
  for (const auto& l : logs.Get()) {
    if (l.find("400 Bad Request; request dropped") != std::string::npos) ++refusedLines;
    if (l.find("; retrying") != std::string::npos) ++retryLines;
  }
  EXPECT_EQ(refusedLines, 1);
  EXPECT_EQ(retryLines, 3);  // three distinct errors
}

TEST(RemoteWriteDelivery, AFullQueueDropsTheOldest) {
  IngestServer server;
  server.SetDefault(Reply::Status(503, "Service Unavailable"));
  Counter c;
  Logs logs;
  RemoteWriteOptions o = options(server.URL("/w"), c, logs);
  o.Target.QueueMaxRequests = 3;
  o.Interval = 5ms;
  auto stats = o.Stats;
  std::jthread task([o = std::move(o)](std::stop_token t) mutable { RunRemoteWrite(t, std::move(o)); });
  ASSERT_TRUE(testing::WaitFor([&] { return stats->Dropped.load() >= 5; }));
  EXPECT_EQ(stats->QueueLength.load(), 3u);
  // The receiver comes back: what it gets are the newest readings, in order.
  server.SetDefault(Reply::Status(204, "No Content"));
  const size_t before = server.RequestCount();
  ASSERT_TRUE(testing::WaitFor([&] { return stats->Sent.load() >= 3; }));
  task.request_stop();
  task.join();
  auto reqs = server.Requests();
  std::vector<double> taken;
  for (size_t i = before; i < reqs.size(); ++i) {
    const double v = valueOf(reqs[i]);
    if (taken.empty() || v != taken.back()) taken.push_back(v);
  }
  for (size_t i = 1; i < taken.size(); ++i) EXPECT_GT(taken[i], taken[i - 1]);
  // The first reading taken after the outage is newer than the first ones
  // made during it: those were pushed out.
  ASSERT_FALSE(taken.empty());
  EXPECT_GE(taken.front(), 5);
  int fullLines = 0;
  for (const auto& l : logs.Get()) fullLines += l.find("queue full (3 requests)") != std::string::npos;
  EXPECT_EQ(fullLines, 1);
}

TEST(RemoteWriteDelivery, ATargetThatNeverAnswersStopsWithinTheBudget) {
  IngestServer server;
  server.SetDefault(Reply::Hang());
  Counter c;
  Logs logs;
  RemoteWriteOptions o = options(server.URL("/w"), c, logs);
  o.HTTPTimeout = 1h;
  o.FinalBudget = 500ms;
  auto stats = o.Stats;
  std::jthread task([o = std::move(o)](std::stop_token t) mutable { RunRemoteWrite(t, std::move(o)); });
  ASSERT_TRUE(server.WaitForRequests(1));
  const auto t0 = std::chrono::steady_clock::now();
  task.request_stop();
  task.join();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 5s);  // the budget and a margin for a loaded machine, not an hour
  EXPECT_EQ(stats->Sent.load(), 0u);
  bool notSent = false;
  for (const auto& l : logs.Get()) notSent |= l.find("requests not sent at the stop") != std::string::npos;
  EXPECT_TRUE(notSent);
}

TEST(RemoteWriteDelivery, RetryAfterReadsSecondsAndDates) {
  const auto now = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01 00:00:00 UTC
  EXPECT_EQ(retryAfterDelay("7", now), 7s);
  EXPECT_EQ(retryAfterDelay("Thu, 01 Jan 2026 00:00:30 GMT", now), 30s);
  EXPECT_EQ(retryAfterDelay("Wed, 31 Dec 2025 00:00:00 GMT", now), 0s);
  EXPECT_LT(retryAfterDelay("", now), 0s);
  EXPECT_LT(retryAfterDelay("soon", now), 0s);
  EXPECT_LT(retryAfterDelay("-3", now), 0s);
}

TEST(RemoteWriteFamilies, OneSeriesPerTargetAndResult) {
  auto a = std::make_shared<RemoteWriteStats>("http://a/w");
  a->Sent = 4;
  a->Retried = 2;
  a->Dropped = 1;
  a->Samples = 40;
  a->QueueLength = 3;
  a->LastSuccessMs = 1767225600500;
  std::string text;
  AppendFamilies(text, RemoteWriteFamilies({a}));
  EXPECT_NE(text.find("quellan_remote_write_requests_total{url=\"http://a/w\",result=\"sent\"} 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("quellan_remote_write_requests_total{url=\"http://a/w\",result=\"retried\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("quellan_remote_write_requests_total{url=\"http://a/w\",result=\"dropped\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("quellan_remote_write_samples_total{url=\"http://a/w\"} 40\n"), std::string::npos);
  EXPECT_NE(text.find("quellan_remote_write_queue_length{url=\"http://a/w\"} 3\n"), std::string::npos);
  EXPECT_NE(text.find("quellan_remote_write_last_success_timestamp_seconds{url=\"http://a/w\"} 1767225600.5\n"), std::string::npos);
  EXPECT_TRUE(RemoteWriteFamilies({}).empty());
}

// The page's views carry the same figures, in the targets' order, the last
// success in whole seconds.
TEST(RemoteWriteViews, OnePerTargetInOrder) {
  auto a = std::make_shared<RemoteWriteStats>("http://a/w");
  a->Sent = 4;
  a->Retried = 2;
  a->Dropped = 1;
  a->Samples = 40;
  a->QueueLength = 3;
  a->LastSuccessMs = 1767225600999;
  auto b = std::make_shared<RemoteWriteStats>("https://u:***@b/w");
  const std::vector<Snapshot::RemoteWriteView> got = RemoteWriteViews({a, b});
  const std::vector<Snapshot::RemoteWriteView> want = {
      {.URL = "http://a/w", .LastSuccessUnix = 1767225600, .QueueLength = 3, .Sent = 4,
       .Retried = 2, .Dropped = 1, .Samples = 40},
      {.URL = "https://u:***@b/w"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(RemoteWriteViews({}).empty());
}

}  // namespace
}  // namespace quellan
