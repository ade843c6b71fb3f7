// Counting runs of lines: serially and on the worker pool, the counts come out
// as per-line registry increments would give them.
#include "classify/tally.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "classify/line_rules.h"
#include "tally_reference.h"

namespace quellan {
namespace {

using reference::CountPerLine;
using reference::Counts;
using reference::Input;
using reference::Read;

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
  ASSERT_GT(want.Latency.Count, 100u);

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
// A JSON line's latency member counts as the text pattern does, 0 included; a
// JSON line without one, or with a negative one, has none.
TEST(TallyLines, JSONLineLatenciesCountLikeThePattern) {
  LineRuleKeys k;
  k.JSONLines = true;
  const auto rules = NewLineRules(k).first;
  ASSERT_NE(rules, nullptr);
  const std::vector<std::string> lines = {R"({"msg":"a","duration_ms":0})",
                                          R"({"msg":"b","latency":"1.5s"})", R"({"msg":"c"})",
                                          R"({"msg":"d","took_ms":-4})", "GET / 200 took=7ms"};
  LineTally t;
  TallyLines(lines, rules.get(), t);
  EXPECT_EQ(t.Latency.Count(), 3u);
  EXPECT_EQ(t.Latency.SumMs(), 1507u);
  EXPECT_EQ(t.Latency.MaxMs(), 1500u);
  EXPECT_EQ(t.Latency.Percentile(0.5), 7u);
}

TEST(ClassifyPool, CountsUnderRulesMatchTheSerialPath) {
  std::vector<std::string> lines = Input(6000, 13);
  for (size_t i = 0; i < lines.size(); i += 3) {
    lines[i] = R"({"level":")" + std::string(i % 2 ? "crit" : "info") +
               R"(","msg":"pod OOMKilled after timeout","status":)" +
               std::to_string(200 + i % 400) + "}";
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
    if (p.HasLatency && p.LatencyMs >= 0) want.Latency.Record(static_cast<uint64_t>(p.LatencyMs));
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

}  // namespace
}  // namespace quellan
