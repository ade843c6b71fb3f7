// The classifying pool's cost per bulk as the aggregator meets it: a bulk of
// lines after the workers have slept (the reader hands over a read every
// 10 ms at a steady rate), against the same bulk on the calling thread alone.
// Only the Run (or TallyLines) is timed; the wall time of each bulk is the
// figure, with its worst case beside the mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <thread>

#include "../tests/corpus.h"
#include "classify/tally.h"

namespace quellan {
namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> lines = corpus::RealisticLines(100000, 1);
  return lines;
}

// Arg 0: lines a bulk; arg 1: milliseconds of idle time before each bulk.
template <class F>
void timedBulks(benchmark::State& state, F&& run) {
  const auto& lines = Corpus();
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto gap = std::chrono::milliseconds(state.range(1));
  std::size_t at = 0;
  double worst = 0;
  LineTally tally;
  for (auto _ : state) {
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
    if (at + n > lines.size()) at = 0;
    std::span<const std::string> bulk(lines.data() + at, n);
    at += n;
    tally.Clear();
    auto t0 = Clock::now();
    run(bulk, tally);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    worst = std::max(worst, s);
    benchmark::DoNotOptimize(tally.Lines);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["worst_us"] = worst * 1e6;
}

void BM_PoolBulk(benchmark::State& state) {
  ClassifyPool pool(std::max<std::size_t>(1, ClassifyWorkers()));
  timedBulks(state, [&](std::span<const std::string> b, LineTally& t) { pool.Run(b, t); });
}
BENCHMARK(BM_PoolBulk)
    ->Args({1024, 10})
    ->Args({2000, 4})
    ->Args({5000, 10})
    ->Args({5000, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

void BM_SerialBulk(benchmark::State& state) {
  timedBulks(state, [](std::span<const std::string> b, LineTally& t) { TallyLines(b, t); });
}
BENCHMARK(BM_SerialBulk)
    ->Args({1024, 10})
    ->Args({5000, 10})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

}  // namespace
}  // namespace quellan
