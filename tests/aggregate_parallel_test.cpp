// The aggregator's bulk path: lines counted in bulk, serially or on the worker
// pool, reach the registry exactly as per-line increments would, and a snapshot
// never sees a line's lines_total without the rest of its counts.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../bench/corpus.h"
#include "aggregate.h"
#include "parser.h"
#include "test_util.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using quellan::testing::WaitFor;

// Corpus lines with the cases a tally can get wrong mixed in: blank lines,
// repeated and mixed-case keywords, marker levels, the long-s keyword, bytes
// that are not UTF-8.
std::vector<std::string> Input(size_t n, uint64_t seed) {
  std::vector<std::string> lines = corpus::RealisticLines(n, seed);
  const std::vector<std::string> odd = {
      "",
      " \t ",
      "Timeout; retry failed; TIMEOUT again",
      "DEBUG PANIC: connection refused",
      "x ERR something",
      "a WRN b ERR c",
      "conn refu\xC5\xBF" "ed by peer",
      "peer 192.168.1.7 gone",
      "\xFF\xFE broken WARNING bytes 503",
  };
  for (size_t i = 0; i < lines.size(); i += 37) lines[i] = odd[(i / 37) % odd.size()];
  return lines;
}

// The per-line increments, one registry call each, in line order: the
// aggregator's counting before it counted in bulk.
void CountPerLine(Metrics& m, const std::vector<std::string>& lines) {
  ParsedLine p;
  for (const std::string& line : lines) {
    m.IncLines(1);
    if (!ParseLine(line, p)) {
      m.IncParseErrors(1);
      continue;
    }
    m.IncLevel(p.Level, 1);
    if (p.HTTPCode > 0) m.IncHTTP(p.HTTPCode, 1);
    m.IncErrKW(std::span<const std::string_view>(p.ErrKW));
  }
}

struct Counts {
  CountMap Counters, Levels, HTTP, ErrKW;
  bool operator==(const Counts&) const = default;
};

Counts Read(const Metrics& m) {
  Snapshot s = m.Snapshot("", "", "", 1000);
  Counts c{s.Counters, s.Levels, s.HTTP, {}};
  for (const KV& kv : *s.TopErrors) c.ErrKW[kv.Key] = kv.Value;
  return c;
}

Counts Applied(const LineTally& t) {
  Metrics m(SeriesWindow{});
  m.ApplyTally(t);
  return Read(m);
}

TEST(ClassifyPool, CountsMatchTheSerialPathAndPerLineIncrements) {
  const std::vector<std::string> all = Input(20000, 11);
  Metrics perLine(SeriesWindow{});
  CountPerLine(perLine, all);
  const Counts want = Read(perLine);
  ASSERT_GT(want.ErrKW.size(), 3u);
  ASSERT_TRUE(want.Counters.count("parse_errors_total"));

  LineTally serial;
  TallyLines(all, serial);
  EXPECT_EQ(Applied(serial), want);

  for (size_t workers : {1, 3, 8}) {
    ClassifyPool pool(workers);
    // Sizes around the claim size, and the same pool reused job after job.
    for (size_t n : {0, 1, 127, 128, 129, 1000, 20000}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + ", lines " + std::to_string(n));
      std::span<const std::string> part(all.data(), n);
      LineTally a, b;
      TallyLines(part, a);
      pool.Run(part, b);
      EXPECT_EQ(b.Lines, n);
      EXPECT_EQ(Applied(b), Applied(a));
    }
  }
}

TEST(ClassifyPool, RunAddsToWhatTheTallyHolds) {
  const std::vector<std::string> lines = Input(3000, 5);
  ClassifyPool pool(4);
  LineTally twice, once;
  pool.Run(lines, twice);
  pool.Run(lines, twice);
  TallyLines(lines, once);
  TallyLines(lines, once);
  EXPECT_EQ(twice.Lines, 6000u);
  EXPECT_EQ(Applied(twice), Applied(once));
}

// Under classification rules the pool counts as the serial path does, and as
// ParseLine under the same rules line by line.
TEST(ClassifyPool, CountsUnderRulesMatchTheSerialPath) {
  std::vector<std::string> lines = Input(6000, 13);
  for (size_t i = 0; i < lines.size(); i += 3) {
    lines[i] = R"({"level":")" + std::string(i % 2 ? "crit" : "info") +
               R"(","msg":"pod OOMKilled after timeout","status":)" + std::to_string(200 + i % 400) +
               "}";
  }
  LineRuleKeys k;
  k.JSONLines = true;
  k.LevelAliases = {{"CRIT", "ERROR"}};
  k.ErrorKeywordsAdd = {"OOMKilled"};
  k.HTTPStatusRule = "strict";
  auto rules = NewLineRules(k).first;
  ASSERT_TRUE(rules);

  LineTally want;
  ParsedLine p;
  for (const auto& l : lines) {
    ++want.Lines;
    if (!ParseLine(l, *rules, p)) {
      ++want.ParseErrors;
      continue;
    }
    LineTally::Bump(want.Levels, p.Level, 1);
    if (p.HTTPCode > 0) LineTally::Bump(want.HTTP, httpBucket(p.HTTPCode), 1);
    for (std::string_view kw : p.ErrKW) LineTally::Bump(want.ErrKW, kw, 1);
  }
  const Counts wantCounts = Applied(want);
  ASSERT_TRUE(wantCounts.ErrKW.count("oomkilled"));
  ASSERT_TRUE(wantCounts.Levels.count("ERROR"));

  LineTally serial, pooled;
  TallyLines(lines, rules.get(), serial);
  ClassifyPool pool(3);
  pool.Run(lines, rules.get(), pooled);
  EXPECT_EQ(Applied(serial), wantCounts);
  EXPECT_EQ(Applied(pooled), wantCounts);
  // And without rules, the built-in counts again from the same pool.
  LineTally plain, plainPooled;
  TallyLines(lines, plain);
  pool.Run(lines, plainPooled);
  EXPECT_EQ(Applied(plainPooled), Applied(plain));
  EXPECT_NE(Applied(plain), wantCounts);
}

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
    worker = std::jthread([o = std::move(o)](std::stop_token token) mutable {
      Aggregate(token, std::move(o));
    });
  }

  uint64_t LinesTotal() {
    Snapshot s = metrics->Snapshot("", "", "", 0);
    auto it = s.Counters.find("lines_total");
    return it == s.Counters.end() ? 0 : it->second;
  }

  BoundedQueue<std::string> lines{50000};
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
      if (auto it = s.Counters.find("parse_errors_total"); it != s.Counters.end()) classified = it->second;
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
