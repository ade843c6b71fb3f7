// Tests for the interval aggregator with a real registry and real queues.
#include "pipeline/aggregate.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pipeline/documents.h"
#include "test_util.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using quellan::testing::WaitFor;

int64_t unixNow() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AggregateTest : public ::testing::Test {
 protected:
  // Starts the aggregator on its own thread; stopped and joined on teardown.
  void Start(std::chrono::nanoseconds every, size_t batchCap = 16, bool dropOnFull = true,
             int64_t maxTop = 8) {
    batches = std::make_unique<BoundedQueue<BatchPayload>>(batchCap);
    AggregateOptions o;
    o.Lines = &lines;
    o.Metrics = metrics;
    o.Every = every;
    o.OutBatches = batches.get();
    o.CollectorID = "0123456789ab";
    o.Hostname = "host-a";
    o.Endpoint = "http://127.0.0.1:9/ingest";
    o.DropOnFull = dropOnFull;
    o.Logf = [this](std::string_view m) {
      std::lock_guard lock(logMu);
      logs.emplace_back(m);
    };
    o.MaxTopErrors = maxTop;
    started = std::chrono::steady_clock::now();
    worker = std::jthread(
        [o = std::move(o)](std::stop_token token) mutable { Aggregate(token, std::move(o)); });
  }

  void Offer(std::initializer_list<std::string> ls) {
    for (std::string l : ls) ASSERT_TRUE(lines.Offer(l));
  }

  uint64_t Counter(std::string_view name) {
    Snapshot s = metrics->Snapshot("", "", "", 8);
    auto it = s.Counters.find(name);
    return it == s.Counters.end() ? 0 : it->second;
  }

  size_t SeriesSize() { return metrics->Snapshot("", "", "", 8).Series.size(); }

  // The next batch, or fails the test after a generous deadline.
  BatchPayload NextBatch() {
    BatchPayload b;
    RecvStatus st = batches->Receive(std::stop_token{}, b, std::chrono::steady_clock::now() + 10s);
    EXPECT_EQ(st, RecvStatus::kItem);
    return b;
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(logMu);
    return logs;
  }

  LineQueue lines{4096};  // room for a bulk that the pool classifies
  std::unique_ptr<BoundedQueue<BatchPayload>> batches;
  std::shared_ptr<Metrics> metrics = NewMetrics(SeriesWindow{1s, 240});
  std::chrono::steady_clock::time_point started;
  std::mutex logMu;
  std::vector<std::string> logs;  // guarded by logMu
  std::jthread worker;            // declared last: joined before the queues go away
};

TEST_F(AggregateTest, CountsEveryLineInItsOrder) {
  Offer({"", " \t ", "[collector] dropped oversized partial line",
         "ERROR timeout TIMEOUT Timeout upstream 503", "INFO GET / HTTP/1.1\" 200 12 failed",
         "x WRN y access denied"});
  Start(1h);
  ASSERT_TRUE(WaitFor([&] { return Counter(kLinesTotal) == 6; }));
  Snapshot s = metrics->Snapshot("", "", "", 8);
  EXPECT_EQ(s.Counters, (CountMap{{"lines_total", 6}, {"parse_errors_total", 2}}));
  EXPECT_EQ(s.Levels, (CountMap{{"UNKNOWN", 1}, {"ERROR", 1}, {"INFO", 1}, {"WARN", 1}}));
  EXPECT_EQ(s.HTTP, (CountMap{{"5xx", 1}, {"2xx", 1}}));
  // A keyword named three times in one line counts once.
  EXPECT_EQ(s.TopErrors, (std::vector<KV>{{"denied", 1}, {"failed", 1}, {"timeout", 1}}));
  EXPECT_TRUE(s.Series.empty());
  EXPECT_TRUE(Logs().empty());
}

// Lines tagged with their source count toward it, and the totals stay the sum
// of every source, on the serial road and on the pool's (a run of 2,000 lines).
TEST_F(AggregateTest, CountsEachSourceApartAndTheTotalsAsBefore) {
  metrics->SetSources({{}, {{"service", "nginx"}}, {{"service", "api"}}});
  struct Run {
    uint16_t source;
    std::string line;
    size_t times;
  } runs[] = {
      {1, "GET /a HTTP/1.1\" 503 12 ERROR upstream timeout", 3},
      {2, "INFO GET /c 200 latency=12ms", 2},
      {0, "WARN disk", 1},
      {1, "GET /b HTTP/1.1\" 200 5 INFO", 2000},
      {2, "ERROR refused", 1},
      {9, "DEBUG beyond the table counts toward the first", 1},
      {2, "", 1},
  };
  LineBlock batch;
  for (const auto& r : runs) {
    for (size_t i = 0; i < r.times; ++i) batch.Append(r.line, LinePos{LinePos::kNone, 0, r.source});
  }
  const size_t total = batch.Size();
  ASSERT_EQ(lines.Offer(batch), total);
  Start(300ms);
  ASSERT_TRUE(WaitFor([&] { return Counter(kLinesTotal) == total; }));
  BatchPayload b = NextBatch();
  ASSERT_EQ(b.Sources.size(), 3u);
  const SourceView& plain = b.Sources[0];
  const SourceView& nginx = b.Sources[1];
  const SourceView& api = b.Sources[2];
  EXPECT_TRUE(plain.Labels.empty());
  EXPECT_EQ(nginx.Labels, (SourceLabels{{"service", "nginx"}}));
  EXPECT_EQ(plain.Lines, 2u);
  EXPECT_EQ(plain.Levels, (CountMap{{"DEBUG", 1}, {"WARN", 1}}));
  EXPECT_EQ(nginx.Lines, 2003u);
  EXPECT_EQ(nginx.Levels, (CountMap{{"ERROR", 3}, {"INFO", 2000}}));
  EXPECT_EQ(nginx.HTTP, (CountMap{{"2xx", 2000}, {"5xx", 3}}));
  EXPECT_EQ(nginx.ErrorKeywords, (CountMap{{"timeout", 3}}));
  EXPECT_EQ(api.Lines, 4u);
  EXPECT_EQ(api.BlankLines, 1u);
  EXPECT_EQ(api.Levels, (CountMap{{"ERROR", 1}, {"INFO", 2}}));
  EXPECT_EQ(api.HTTP, (CountMap{{"2xx", 2}}));
  EXPECT_EQ(api.Latency.Count, 2u);
  EXPECT_EQ(api.Latency.SumMs, 24u);
  // The running totals are what they would be without sources.
  EXPECT_EQ(b.Levels, (CountMap{{"DEBUG", 1}, {"ERROR", 4}, {"INFO", 2002}, {"WARN", 1}}));
  EXPECT_EQ(b.HTTP, (CountMap{{"2xx", 2002}, {"5xx", 3}}));
  EXPECT_EQ(b.Counters, (CountMap{{"lines_total", total}, {"parse_errors_total", 1}}));
  // The interval that closed with this batch is each source's last one.
  EXPECT_EQ(nginx.Last.Lines, 2003u);
  EXPECT_EQ(nginx.Last.Errors, 3u);
  EXPECT_EQ(nginx.Last.HTTP, 2003u);
  EXPECT_EQ(nginx.Last.HTTP5xx, 3u);
  EXPECT_EQ(nginx.Trend, (std::vector<uint64_t>{2003}));
  EXPECT_EQ(api.Last.Latency.P99Ms, 12u);
}

TEST_F(AggregateTest, EveryTickMakesOnePointAndABatchOfRunningTotals) {
  const auto every = 500ms;
  Start(every, 16, true, 2);

  // The first interval has no lines: a point without counts.
  BatchPayload b1 = NextBatch();
  EXPECT_GE(std::chrono::steady_clock::now() - started, every);
  Snapshot s = metrics->Snapshot("", "", "", 8);
  ASSERT_EQ(s.Series.size(), 1u);
  EXPECT_TRUE(s.Series[0].Counts->empty());
  EXPECT_TRUE(b1.Levels.empty());
  EXPECT_EQ(b1.CollectorID, "0123456789ab");
  EXPECT_EQ(b1.Hostname, "host-a");
  EXPECT_EQ(b1.Endpoint, "http://127.0.0.1:9/ingest");
  EXPECT_FALSE(b1.Timestamp.empty());
  ASSERT_TRUE(b1.TopErrors.has_value());
  EXPECT_TRUE(b1.TopErrors->empty());

  // The second interval's lines land in the second point and in the batch.
  Offer({"INFO a timeout", "info b failed denied", "ERROR c 404 denied", "   "});
  BatchPayload b2 = NextBatch();
  s = metrics->Snapshot("", "", "", 8);
  ASSERT_EQ(s.Series.size(), 2u);
  EXPECT_EQ(*s.Series[1].Counts, (CountMap{{"INFO", 2}, {"ERROR", 1}}));
  EXPECT_EQ(b2.Levels, (CountMap{{"INFO", 2}, {"ERROR", 1}}));
  EXPECT_EQ(b2.HTTP, (CountMap{{"4xx", 1}}));
  EXPECT_EQ(b2.Counters, (CountMap{{"lines_total", 4}, {"parse_errors_total", 1}}));
  EXPECT_EQ(b2.TopErrors, (std::vector<KV>{{"denied", 2}, {"failed", 1}}));

  // An empty interval again: an empty point, the same totals.
  BatchPayload b3 = NextBatch();
  s = metrics->Snapshot("", "", "", 8);
  ASSERT_EQ(s.Series.size(), 3u);
  EXPECT_TRUE(s.Series[2].Counts->empty());
  EXPECT_EQ(b3.Levels, b2.Levels);
  EXPECT_EQ(b3.HTTP, b2.HTTP);
  EXPECT_EQ(b3.TopErrors, b2.TopErrors);
  EXPECT_LE(s.Series[0].TsUnix, s.Series[1].TsUnix);
  EXPECT_LE(s.Series[1].TsUnix, s.Series[2].TsUnix);
  EXPECT_LE(s.Series[2].TsUnix, unixNow());
}

// Every line whose latency pattern matches goes into the interval's and the
// run's latencies, 0 ms included; the interval's HTTP classes go with its point.
TEST_F(AggregateTest, LatenciesAndHTTPClassesPerIntervalAndForTheRun) {
  Start(300ms);
  Offer({"GET /a 200 took=0ms", "GET /b 503 latency=40ms", "INFO no latency here",
         "duration = 2500 ms 404", "   "});
  // The interval that took the lines: whichever point holds latencies.
  auto pointWithLatencies = [&](Snapshot& s) -> const SeriesPoint* {
    for (const SeriesPoint& p : s.Series) {
      if (p.Latency.Count > 0) return &p;
    }
    return nullptr;
  };
  Snapshot s;
  BatchPayload b;
  for (int i = 0; i < 5; ++i) {
    b = NextBatch();
    s = metrics->Snapshot("", "", "", 8);
    if (pointWithLatencies(s)) break;
  }
  const SeriesPoint* p = pointWithLatencies(s);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Latency, (LatencySummary{3, 2540, 2500, 40, 2500, 2500}));
  ASSERT_NE(p->HTTP, nullptr);
  EXPECT_EQ(*p->HTTP, (CountMap{{"2xx", 1}, {"4xx", 1}, {"5xx", 1}}));
  EXPECT_EQ(s.Latency, p->Latency);
  EXPECT_EQ(s.LatencyAtMost[0], 1u) << "0 ms is at most 1 ms";
  // The batch is unchanged: it carries no latency at all.
  EXPECT_EQ(EncodeBatchCompact(b).find("latency"), std::string::npos);

  // The next intervals: one with a single latency, the empty ones with zeros
  // and no classes; the run keeps adding.
  const size_t seen = s.Series.size();
  Offer({"took=7ms"});
  ASSERT_TRUE(WaitFor([&] { return metrics->Snapshot("", "", "", 8).Latency.Count == 4; }, 10s));
  ASSERT_TRUE(
      WaitFor([&] { return metrics->Snapshot("", "", "", 8).Series.size() >= seen + 2; }, 10s));
  s = metrics->Snapshot("", "", "", 8);
  uint64_t later = 0;
  for (size_t i = seen; i < s.Series.size(); ++i) {
    later += s.Series[i].Latency.Count;
    EXPECT_EQ(s.Series[i].HTTP, nullptr);
    if (s.Series[i].Latency.Count == 0) {
      EXPECT_EQ(s.Series[i].Latency, LatencySummary{});
    }
  }
  EXPECT_EQ(later, 1u);
  EXPECT_EQ(s.Latency.Count, 4u);
  EXPECT_EQ(s.Latency.SumMs, 2547u);
}

TEST_F(AggregateTest, FullBatchQueueDropsCountsAndLogs) {
  Offer({"WARN disk"});
  Start(50ms, 1, true);
  ASSERT_TRUE(WaitFor([&] { return Counter(kBatchesDroppedTotal) >= 3; }));

  // The one queued batch is the oldest; the next accepted one carries every total.
  BatchPayload first = NextBatch();
  EXPECT_FALSE(first.Counters.contains(kBatchesDroppedTotal));
  BatchPayload next = NextBatch();
  EXPECT_GE(next.Counters[std::string(kBatchesDroppedTotal)], 3u);
  EXPECT_EQ(next.Levels, (CountMap{{"WARN", 1}}));

  worker.request_stop();
  worker.join();
  std::vector<std::string> got = Logs();
  EXPECT_EQ(got.size(), Counter(kBatchesDroppedTotal));
  for (const std::string& m : got) EXPECT_EQ(m, "batch queue full -> dropped one payload");
}

TEST_F(AggregateTest, CancelMidIntervalMakesNoPointAndNoBatch) {
  Start(400ms);
  NextBatch();
  Offer({"ERROR a", "ERROR b"});
  ASSERT_TRUE(WaitFor([&] { return Counter(kLinesTotal) == 2; }));
  worker.request_stop();
  worker.join();
  Snapshot s = metrics->Snapshot("", "", "", 8);
  EXPECT_EQ(s.Levels, (CountMap{{"ERROR", 2}}));
  ASSERT_EQ(s.Series.size(), 1u);
  EXPECT_TRUE(s.Series[0].Counts->empty());
  EXPECT_EQ(batches->Size(), 0u);
}

TEST_F(AggregateTest, ClosedQueueIsDrainedThenEndsTheLoop) {
  Offer({"INFO a", "DEBUG b", "c"});
  lines.Close();
  Start(1h);
  worker.join();  // returns on its own once the queue is closed and empty
  Snapshot s = metrics->Snapshot("", "", "", 8);
  EXPECT_EQ(s.Counters, (CountMap{{"lines_total", 3}}));
  EXPECT_EQ(s.Levels, (CountMap{{"INFO", 1}, {"DEBUG", 1}, {"UNKNOWN", 1}}));
  EXPECT_TRUE(s.Series.empty());
}

TEST_F(AggregateTest, WaitingOfferEndsOnStop) {
  Start(50ms, 1, false);
  // Point 2's batch is waiting for room behind point 1's.
  ASSERT_TRUE(WaitFor([&] { return SeriesSize() >= 2; }));
  worker.request_stop();
  worker.join();
  EXPECT_EQ(SeriesSize(), 2u);
  EXPECT_EQ(Counter(kBatchesDroppedTotal), 0u);
}

// While a waiting offer holds the aggregator, no line is taken and the ticks
// that fall due are skipped; the one tick left waiting carries its issue time.
TEST_F(AggregateTest, WaitingOfferHoldsLinesAndSkipsMissedTicks) {
  const auto every = 1s;
  Start(every, 1, false);
  ASSERT_TRUE(WaitFor([&] { return SeriesSize() >= 2; }, 20s));
  Offer({"INFO a", "INFO b"});
  // Held across three more ticks (at 3, 4 and 5 intervals).
  while (std::chrono::steady_clock::now() < started + 6 * every) {
    EXPECT_EQ(Counter(kLinesTotal), 0u);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(SeriesSize(), 2u);
  const int64_t released = unixNow();

  std::jthread drain([&](std::stop_token token) {
    BatchPayload b;
    while (batches->Receive(token, b) == RecvStatus::kItem) {
    }
  });
  ASSERT_TRUE(WaitFor([&] { return Counter(kLinesTotal) == 2; }, 10s));
  Snapshot s = metrics->Snapshot("", "", "", 8);
  // One waiting tick, not three queued ones (a fourth regular tick may slip in
  // on a loaded machine).
  EXPECT_GE(s.Series.size(), 3u);
  EXPECT_LE(s.Series.size(), 4u);
  // That tick was issued near 3 intervals, not when it was taken after 6.
  EXPECT_LE(s.Series[2].TsUnix, released - 2);
  EXPECT_TRUE(s.Series[2].Counts->empty());
  drain.request_stop();
}

TEST_F(AggregateTest, NonPositiveEveryMeansFiveSeconds) {
  Start(0s);
  NextBatch();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(SeriesSize(), 1u);
}

}  // namespace
}  // namespace quellan
