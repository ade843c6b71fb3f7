// A log-linear histogram of line latencies in whole milliseconds.
#include "histogram.h"

#include <algorithm>
#include <cmath>

namespace quellan {

// An empty `o` returns early, so its reset range of 0 to 0 can't widen this one.
void LatencyHistogram::Merge(const LatencyHistogram& o) {
  if (o.count == 0) return;
  for (std::size_t i = o.lo; i <= o.hi; ++i) buckets[i] += o.buckets[i];
  for (std::size_t i = 0; i < exportCounts.size(); ++i) exportCounts[i] += o.exportCounts[i];
  // While this histogram is empty its lo is 0 and would win the min, so the range is copied
  // instead. The test needs the old count, so count is added afterwards.
  if (count == 0) {
    lo = o.lo;
    hi = o.hi;
  } else {
    lo = std::min(lo, o.lo);
    hi = std::max(hi, o.hi);
  }
  count += o.count;
  sum += o.sum;
  max = std::max(max, o.max);
}

void LatencyHistogram::Clear() {
  if (count == 0) return;
  // Counts lie only within lo..hi, so clearing that span is enough; Merge keeps the range wide
  // enough for this.
  std::fill(buckets.begin() + static_cast<std::ptrdiff_t>(lo),
            buckets.begin() + static_cast<std::ptrdiff_t>(hi) + 1, 0);
  exportCounts.fill(0);
  count = sum = max = 0;
  lo = hi = 0;
}

// Below kSub each millisecond has its own bucket; above, each group of kSub buckets doubles the
// width. Bucket 2 * kSub + 1 has shift 1 and m 1, so it starts at 2 * kSub + 2 and is 2 ms wide.
uint64_t LatencyHistogram::bucketLow(std::size_t i) {
  if (i < kSub) return i;
  const std::size_t shift = (i - kSub) / kSub;
  const uint64_t m = (i - kSub) % kSub;
  return (kSub + m) << shift;
}

uint64_t LatencyHistogram::bucketHigh(std::size_t i) {
  if (i < kSub) return i;
  const std::size_t shift = (i - kSub) / kSub;
  return bucketLow(i) + ((uint64_t{1} << shift) - 1);
}

uint64_t LatencyHistogram::Percentile(double q) const {
  if (count == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  // Nearest rank, at least the first value; the product is exact enough for
  // any count a run can reach.
  uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count)));
  // With q = 0 the rank comes out as 0 and is raised to 1; 0.99 of 10 values gives ceil(9.9) = 10.
  rank = std::clamp<uint64_t>(rank, 1, count);
  uint64_t seen = 0;
  for (std::size_t i = lo; i <= hi; ++i) {
    seen += buckets[i];
    if (seen >= rank) {
      const uint64_t low = bucketLow(i);
      const uint64_t mid = low + (bucketHigh(i) - low) / 2;
      // The midpoint of a wide bucket can lie above the largest value, so max caps it.
      return std::min(mid, max);
    }
  }
  return max;  // unreachable while the buckets sum to count
}

LatencySummary LatencyHistogram::Summary() const {
  LatencySummary s;
  s.Count = count;
  s.SumMs = sum;
  s.MaxMs = max;
  s.P50Ms = Percentile(0.50);
  s.P90Ms = Percentile(0.90);
  s.P99Ms = Percentile(0.99);
  return s;
}

// The sum includes entry i; an i past the end gives the total.
uint64_t LatencyHistogram::CountAtMost(std::size_t i) const {
  uint64_t n = 0;
  for (std::size_t j = 0; j <= i && j < exportCounts.size(); ++j) n += exportCounts[j];
  return n;
}

// lo and hi are not compared, since they only bound the scans.
bool LatencyHistogram::operator==(const LatencyHistogram& o) const {
  return count == o.count && sum == o.sum && max == o.max && exportCounts == o.exportCounts &&
         buckets == o.buckets;
}

}  // namespace quellan
