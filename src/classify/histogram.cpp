// A log-linear histogram of line latencies in whole milliseconds.
#include "classify/histogram.h"

#include <algorithm>
#include <cmath>

namespace quellan {

void LatencyHistogram::Merge(const LatencyHistogram& o) {
  if (o.count == 0) return;
  for (std::size_t i = o.lo; i <= o.hi; ++i) buckets[i] += o.buckets[i];
  for (std::size_t i = 0; i < exportCounts.size(); ++i) exportCounts[i] += o.exportCounts[i];
  lo = std::min(lo, o.lo);
  hi = std::max(hi, o.hi);
  count += o.count;
  sum = addSaturated(sum, o.sum);
  max = std::max(max, o.max);
}

void LatencyHistogram::Clear() {
  if (count == 0) return;
  std::fill(buckets.begin() + static_cast<std::ptrdiff_t>(lo),
            buckets.begin() + static_cast<std::ptrdiff_t>(hi) + 1, 0);
  exportCounts.fill(0);
  count = sum = max = 0;
  lo = kBuckets;
  hi = 0;
}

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

namespace {

// The nearest rank of q among n values: ceil(q * n), at least 1 and at most n.
uint64_t rankOf(double q, uint64_t n) {
  q = std::clamp(q, 0.0, 1.0);
  const auto r = static_cast<uint64_t>(std::ceil(q * static_cast<double>(n)));
  return std::clamp<uint64_t>(r, 1, n);
}

}  // namespace

// The middle of bucket i, never above the largest value recorded.
uint64_t LatencyHistogram::representative(std::size_t i) const {
  const uint64_t low = bucketLow(i);
  return std::min(low + (bucketHigh(i) - low) / 2, max);
}

uint64_t LatencyHistogram::Percentile(double q) const {
  if (count == 0) return 0;
  const uint64_t rank = rankOf(q, count);
  uint64_t seen = 0;
  for (std::size_t i = lo; i <= hi; ++i) {
    seen += buckets[i];
    if (seen >= rank) return representative(i);
  }
  return max;  // unreachable while the buckets sum to count
}

LatencySummary LatencyHistogram::Summary() const {
  LatencySummary s;
  if (count == 0) return s;
  s.Count = count;
  s.SumMs = sum;
  s.MaxMs = max;
  // One walk for the three ranks, which come in ascending order.
  const uint64_t ranks[3] = {rankOf(0.50, count), rankOf(0.90, count), rankOf(0.99, count)};
  uint64_t* out[3] = {&s.P50Ms, &s.P90Ms, &s.P99Ms};
  std::size_t k = 0;
  uint64_t seen = 0;
  for (std::size_t i = lo; i <= hi && k < 3; ++i) {
    seen += buckets[i];
    while (k < 3 && seen >= ranks[k]) *out[k++] = representative(i);
  }
  return s;
}

uint64_t LatencyHistogram::CountAtMost(std::size_t i) const {
  uint64_t n = 0;
  for (std::size_t j = 0; j <= i && j < exportCounts.size(); ++j) n += exportCounts[j];
  return n;
}

bool LatencyHistogram::operator==(const LatencyHistogram& o) const {
  return count == o.count && sum == o.sum && max == o.max && exportCounts == o.exportCounts &&
         buckets == o.buckets;
}

}  // namespace quellan
