// A log-linear histogram of line latencies in whole milliseconds: fixed
// storage, so recording allocates nothing, and percentiles within 1.6 % of the
// exact value at any magnitude.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quellan {

// The figures the documents show for a histogram; all zeros when it is empty.
struct LatencySummary {
  uint64_t Count = 0;
  uint64_t SumMs = 0;
  uint64_t MaxMs = 0;
  uint64_t P50Ms = 0;
  uint64_t P90Ms = 0;
  uint64_t P99Ms = 0;
  bool operator==(const LatencySummary&) const = default;
};

// Values below 2^kSubBits milliseconds have a bucket each; above, every power
// of two is cut into 2^kSubBits equal buckets, so a bucket is at most 1/32 of
// its lowest value wide and its middle is within 1/64 of anything in it. The
// buckets cover every 64-bit value; counts wrap at 2^64, the sum stays at the
// largest 64-bit value instead (a sum shown going backwards would read as a
// reset to a scraper). Not safe for concurrent use: each holder keeps its own and merges.
class LatencyHistogram {
 public:
  static constexpr int kSubBits = 5;
  static constexpr std::size_t kSub = std::size_t{1} << kSubBits;
  static constexpr std::size_t kBuckets = kSub + (64 - kSubBits) * kSub;

  // The upper bounds, in milliseconds, of the cumulative buckets of the text
  // exposition (0.001 s to 10 s); the last cumulative bucket (+Inf) is Count.
  static constexpr std::array<double, 13> kExportBoundsMs = {1,   2.5, 5,    10,   25,   50,   100,
                                                             250, 500, 1000, 2500, 5000, 10000};

  void Record(uint64_t ms) {
    const std::size_t i = bucketOf(ms);
    ++buckets[i];
    lo = i < lo ? i : lo;
    hi = i > hi ? i : hi;
    ++count;
    sum = addSaturated(sum, ms);
    if (ms > max) max = ms;
    ++exportCounts[exportBucketOf(ms)];
  }

  // Adds every value recorded in `o`; costs time in the span of o's buckets.
  void Merge(const LatencyHistogram& o);
  // Back to empty; costs time in the span of the buckets in use.
  void Clear();

  uint64_t Count() const { return count; }
  uint64_t SumMs() const { return sum; }
  uint64_t MaxMs() const { return max; }
  // The nearest-rank q-quantile (0 < q <= 1): the middle of the bucket that
  // holds the ceil(q * Count)-th smallest value, never above MaxMs. 0 when empty.
  uint64_t Percentile(double q) const;
  LatencySummary Summary() const;
  // How many values were at most kExportBoundsMs[i].
  uint64_t CountAtMost(std::size_t i) const;

  bool operator==(const LatencyHistogram& o) const;

  static std::size_t bucketOf(uint64_t ms) {
    if (ms < kSub) return static_cast<std::size_t>(ms);
    const int e = 63 - __builtin_clzll(ms);  // ms >= kSub, so e >= kSubBits
    const int shift = e - kSubBits;
    return kSub + static_cast<std::size_t>(shift) * kSub +
           static_cast<std::size_t>((ms >> shift) & (kSub - 1));
  }
  // The smallest and largest value of bucket i.
  static uint64_t bucketLow(std::size_t i);
  static uint64_t bucketHigh(std::size_t i);

 private:
  uint64_t representative(std::size_t i) const;
  // The export bounds as whole milliseconds: at most 2.5 ms is at most 2 ms.
  static constexpr std::array<uint64_t, kExportBoundsMs.size()> kExportWholeMs = [] {
    std::array<uint64_t, kExportBoundsMs.size()> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint64_t>(kExportBoundsMs[i]);
    return a;
  }();
  // Counted without branches: the bounds a value exceeds.
  static std::size_t exportBucketOf(uint64_t ms) {
    std::size_t i = 0;
    for (uint64_t b : kExportWholeMs) i += ms > b ? 1 : 0;
    return i;
  }

  std::array<uint64_t, kBuckets> buckets{};
  // Per export bound, the values above the previous bound and at most this
  // one; the last entry holds the values above 10 s.
  std::array<uint64_t, kExportBoundsMs.size() + 1> exportCounts{};
  uint64_t count = 0;
  uint64_t sum = 0;

  static uint64_t addSaturated(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? ~uint64_t{0} : r;
  }
  uint64_t max = 0;
  // The buckets in use lie in [lo, hi]; an empty histogram has lo > hi.
  std::size_t lo = kBuckets, hi = 0;
};

}  // namespace quellan
