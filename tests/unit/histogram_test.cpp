// Tests for the latency histogram: percentiles against the exact ones of
// generated samples, the bucket layout, merging, clearing and the export counts.
#include "classify/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quellan {
namespace {

// The nearest-rank q-quantile of the sorted values: the ceil(q*n)-th smallest.
uint64_t exactPercentile(std::vector<uint64_t> v, double q) {
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  rank = std::clamp<std::size_t>(rank, 1, v.size());
  return v[rank - 1];
}

double relErr(uint64_t got, uint64_t want) {
  if (want == 0) return got == 0 ? 0 : 1;
  return std::abs(static_cast<double>(got) - static_cast<double>(want)) / static_cast<double>(want);
}

TEST(LatencyHistogram, PercentilesWithinTwoPercentOfExact) {
  std::mt19937_64 rng(7);
  auto uniform = [&](uint64_t a, uint64_t b) {
    return [&rng, a, b] { return std::uniform_int_distribution<uint64_t>(a, b)(rng); };
  };
  auto logNormal = [&](double mu, double sigma) {
    return [&rng, mu, sigma] {
      return static_cast<uint64_t>(std::lognormal_distribution<double>(mu, sigma)(rng));
    };
  };
  constexpr uint64_t kHourMs = 3600 * 1000;
  struct Case {
    std::string name;
    std::size_t n;
    std::function<uint64_t()> gen;
  } cases[] = {
      {"uniform 1 ms .. 1 h", 100000, uniform(1, kHourMs)},
      {"uniform 0 .. 50 ms", 20000, uniform(0, 50)},
      {"uniform 100 .. 300 ms", 50000, uniform(100, 300)},
      {"log-normal around 40 ms", 100000, logNormal(std::log(40.0), 1.0)},
      {"log-normal, wide tail", 100000, logNormal(std::log(200.0), 2.5)},
      {"one value, 1234 ms", 1000, [] { return uint64_t{1234}; }},
      {"one sample", 1, [] { return uint64_t{87}; }},
      {"all 0 ms", 500, [] { return uint64_t{0}; }},
      {"past an hour: 1 h .. 30 days", 50000, uniform(kHourMs, 30 * 24 * kHourMs)},
      {"near the top of 64 bits", 1000,
       uniform(uint64_t{1} << 62, std::numeric_limits<uint64_t>::max())},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> v(c.n);
    LatencyHistogram h;
    uint64_t sum = 0;
    for (auto& x : v) {
      x = c.gen();
      h.Record(x);
      // The exact sum, held at the top once it passes 2^64.
      sum = x > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max()
                                                          : sum + x;
    }
    EXPECT_EQ(h.Count(), c.n);
    EXPECT_EQ(h.SumMs(), sum);
    EXPECT_EQ(h.MaxMs(), *std::max_element(v.begin(), v.end()));
    for (double q : {0.01, 0.5, 0.9, 0.99, 0.999, 1.0}) {
      SCOPED_TRACE(q);
      const uint64_t want = exactPercentile(v, q);
      const uint64_t got = h.Percentile(q);
      EXPECT_LE(relErr(got, want), 0.02) << "got " << got << " want " << want;
      if (want < LatencyHistogram::kSub) {
        EXPECT_EQ(got, want) << "small values are exact";
      }
    }
    const LatencySummary s = h.Summary();
    EXPECT_EQ(s.P50Ms, h.Percentile(0.5));
    EXPECT_EQ(s.P90Ms, h.Percentile(0.9));
    EXPECT_EQ(s.P99Ms, h.Percentile(0.99));
    EXPECT_EQ(s.MaxMs, h.MaxMs());
  }
}

TEST(LatencyHistogram, EmptyGivesZeros) {
  LatencyHistogram h;
  EXPECT_EQ(h.Summary(), LatencySummary{});
  EXPECT_EQ(h.Percentile(0.99), 0u);
  EXPECT_EQ(h.CountAtMost(0), 0u);
}

// Every 64-bit value falls in exactly one bucket; the buckets follow each other
// without gaps, and none is wider than 1/32 of its lowest value.
TEST(LatencyHistogram, BucketsTileEveryValue) {
  using H = LatencyHistogram;
  EXPECT_EQ(H::bucketLow(0), 0u);
  EXPECT_EQ(H::bucketHigh(H::kBuckets - 1), std::numeric_limits<uint64_t>::max());
  for (std::size_t i = 0; i < H::kBuckets; ++i) {
    SCOPED_TRACE(i);
    const uint64_t low = H::bucketLow(i), high = H::bucketHigh(i);
    ASSERT_LE(low, high);
    ASSERT_EQ(H::bucketOf(low), i);
    ASSERT_EQ(H::bucketOf(high), i);
    if (i + 1 < H::kBuckets) {
      ASSERT_EQ(H::bucketLow(i + 1), high + 1);
    }
    if (low >= H::kSub) {
      ASSERT_LE(static_cast<double>(high - low + 1) / static_cast<double>(low), 1.0 / 32);
    }
  }
}

TEST(LatencyHistogram, MergeEqualsRecordingEverything) {
  std::mt19937_64 rng(11);
  std::lognormal_distribution<double> d(std::log(30.0), 1.5);
  LatencyHistogram a, b, all;
  for (int i = 0; i < 5000; ++i) {
    const auto x = static_cast<uint64_t>(d(rng));
    (i % 3 == 0 ? a : b).Record(x);
    all.Record(x);
  }
  LatencyHistogram merged;
  merged.Merge(a);
  merged.Merge(LatencyHistogram{});
  merged.Merge(b);
  EXPECT_EQ(merged, all);
  EXPECT_EQ(merged.Summary(), all.Summary());

  // An empty histogram merged into takes the other's range; merging back and
  // forth in either order gives the same.
  LatencyHistogram ba;
  ba.Merge(b);
  ba.Merge(a);
  EXPECT_EQ(ba, all);
}

// The sum never goes backwards: past 2^64 ms it stays at the largest value,
// whether the values come one by one or from a merge.
TEST(LatencyHistogram, SumSaturatesInsteadOfWrapping) {
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<uint64_t> values;
    uint64_t want;
  } cases[] = {
      {"below the top", {kTop - 10, 10}, kTop},
      {"one past", {kTop - 10, 11}, kTop},
      {"two at the top", {kTop, kTop}, kTop},
      {"then more", {kTop, kTop, 5, 1}, kTop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LatencyHistogram one, merged;
    for (uint64_t v : c.values) {
      one.Record(v);
      LatencyHistogram h;
      h.Record(v);
      merged.Merge(h);
    }
    EXPECT_EQ(one.SumMs(), c.want);
    EXPECT_EQ(merged.SumMs(), c.want);
    EXPECT_EQ(one.Count(), c.values.size());
  }
}

TEST(LatencyHistogram, ClearEmptiesAndCanBeReused) {
  LatencyHistogram h;
  for (uint64_t x : {0, 5, 999999, 3}) h.Record(x);
  h.Clear();
  EXPECT_EQ(h, LatencyHistogram{});
  EXPECT_EQ(h.Summary(), LatencySummary{});
  h.Record(40);
  EXPECT_EQ(h.Summary(), (LatencySummary{1, 40, 40, 40, 40, 40}));
}

// The export buckets count exactly, on both sides of every bound.
TEST(LatencyHistogram, ExportBucketsAreExactAtTheirBounds) {
  struct {
    uint64_t ms;
    std::size_t firstBound;  // index of the first bound the value is at most
  } cases[] = {
      {0, 0},      {1, 0},      {2, 1},        {3, 2},
      {5, 2},      {6, 3},      {100, 6},      {101, 7},
      {250, 7},    {251, 8},    {2500, 10},    {2501, 11},
      {10000, 12}, {10001, 13}, {3600000, 13}, {std::numeric_limits<uint64_t>::max(), 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    LatencyHistogram h;
    h.Record(c.ms);
    for (std::size_t i = 0; i < LatencyHistogram::kExportBoundsMs.size(); ++i) {
      EXPECT_EQ(h.CountAtMost(i), i >= c.firstBound ? 1u : 0u) << "bound " << i;
    }
  }
}

}  // namespace
}  // namespace quellan
