// The aggregator's bulk path: a backlog large enough for the worker pool
// reaches the registry and the series exactly as per-line increments would,
// and a snapshot never sees a line's lines_total without the rest of its counts.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/aggregate.h"
#include "tally_reference.h"
#include "test_util.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using quellan::testing::WaitFor;
using reference::CountPerLine;
using reference::Counts;
using reference::Input;
using reference::Read;

// A registry fed by Aggregate from a backlog large enough for the pool.
class AggregateBulkTest : public ::testing::Test {
 protected:
  void Run(const std::vector<std::string>& input, std::chrono::nanoseconds every) {
    AggregateOptions o;
    o.Lines = &lines;
    o.Metrics = metrics;
    o.Every = every;
    o.OutBatches = &batches;
    o.DropOnFull = true;
    o.MaxTopErrors = 8;
    for (std::string l : input) ASSERT_TRUE(lines.Offer(l));
    worker = std::jthread(
        [o = std::move(o)](std::stop_token token) mutable { Aggregate(token, std::move(o)); });
  }

  uint64_t LinesTotal() {
    Snapshot s = metrics->Snapshot("", "", "", 0);
    auto it = s.Counters.find("lines_total");
    return it == s.Counters.end() ? 0 : it->second;
  }

  LineQueue lines{50000};
  BoundedQueue<BatchPayload> batches{64};
  std::shared_ptr<Metrics> metrics = NewMetrics(SeriesWindow{100ms, 240});
  std::jthread worker;  // declared last: joined before the queues go away
};

TEST_F(AggregateBulkTest, BacklogCountsAsPerLineAndEveryLevelLandsInTheSeries) {
  const std::vector<std::string> input = Input(50000, 3);
  Run(input, 100ms);
  ASSERT_TRUE(WaitFor([&] { return LinesTotal() == input.size(); }, 30s));
  // Two more intervals close, so every counted line is in some series point.
  for (int i = 0; i < 2; ++i) {
    BatchPayload b;
    ASSERT_EQ(batches.Receive(std::stop_token{}, b, std::chrono::steady_clock::now() + 10s),
              RecvStatus::kItem);
  }
  Snapshot s = metrics->Snapshot("", "", "", 1000);
  Metrics perLine(SeriesWindow{});
  CountPerLine(perLine, input);
  const Counts want = Read(perLine);
  EXPECT_EQ(s.Levels, want.Levels);
  EXPECT_EQ(s.HTTP, want.HTTP);
  CountMap kws;
  for (const KV& kv : *s.TopErrors) kws[kv.Key] = kv.Value;
  EXPECT_EQ(kws, want.ErrKW);
  EXPECT_EQ(s.Counters.at("lines_total"), want.Counters.at("lines_total"));
  EXPECT_EQ(s.Counters.at("parse_errors_total"), want.Counters.at("parse_errors_total"));

  CountMap inSeries;
  for (const SeriesPoint& p : s.Series) {
    for (const auto& [k, v] : *p.Counts) inSeries[k] += v;
  }
  EXPECT_EQ(inSeries, want.Levels);
}

TEST_F(AggregateBulkTest, SnapshotNeverSeesALineTotalWithoutItsCounts) {
  const std::vector<std::string> input = Input(50000, 9);
  std::atomic<uint64_t> checked{0}, torn{0};
  std::jthread reader([&](std::stop_token st) {
    while (!st.stop_requested()) {
      Snapshot s = metrics->Snapshot("", "", "", 0);
      uint64_t total = 0, classified = 0;
      if (auto it = s.Counters.find("lines_total"); it != s.Counters.end()) total = it->second;
      if (auto it = s.Counters.find("parse_errors_total"); it != s.Counters.end())
        classified = it->second;
      for (const auto& [k, v] : s.Levels) classified += v;
      if (total != classified) ++torn;
      ++checked;
    }
  });
  Run(input, std::chrono::hours(1));
  ASSERT_TRUE(WaitFor([&] { return LinesTotal() == input.size(); }, 30s));
  reader.request_stop();
  reader.join();
  EXPECT_GT(checked.load(), 0u);
  EXPECT_EQ(torn.load(), 0u) << "of " << checked.load() << " snapshots";
}

}  // namespace
}  // namespace quellan
