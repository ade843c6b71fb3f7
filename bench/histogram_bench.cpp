// The latency histogram's costs: one Record (what every line with a latency
// adds to its classification), the summary the documents show, and a merge.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "classify/histogram.h"

namespace quellan {
namespace {

const std::vector<uint64_t>& Samples() {
  static const std::vector<uint64_t> v = [] {
    std::mt19937_64 rng(3);
    std::lognormal_distribution<double> d(std::log(40.0), 1.5);
    std::vector<uint64_t> out(1 << 16);
    for (auto& x : out) x = static_cast<uint64_t>(d(rng));
    return out;
  }();
  return v;
}

void BM_HistogramRecord(benchmark::State& state) {
  const auto& v = Samples();
  LatencyHistogram h;
  size_t i = 0;
  for (auto _ : state) {
    h.Record(v[i]);
    i = (i + 1) & (v.size() - 1);
  }
  benchmark::DoNotOptimize(h.Count());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramRecord);

void BM_HistogramSummary(benchmark::State& state) {
  LatencyHistogram h;
  for (uint64_t x : Samples()) h.Record(x);
  for (auto _ : state) benchmark::DoNotOptimize(h.Summary());
}
BENCHMARK(BM_HistogramSummary);

void BM_HistogramMerge(benchmark::State& state) {
  LatencyHistogram part, into;
  for (uint64_t x : Samples()) part.Record(x);
  for (auto _ : state) {
    into.Merge(part);
    benchmark::DoNotOptimize(into.Count());
  }
}
BENCHMARK(BM_HistogramMerge);

}  // namespace
}  // namespace quellan
