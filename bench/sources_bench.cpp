// Classification and counting with labelled sources against none: the real
// aggregator, running as in the agent, takes each bulk of tagged lines from
// the line queue, counts it and says so. Process CPU time per line is the
// figure (the classifying pool's workers included).
// Args: sources (0: none configured), lines a run of one source, lines a bulk.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>

#include "../tests/corpus.h"
#include "pipeline/aggregate.h"

namespace quellan {
namespace {

const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> lines = corpus::RealisticLines(100000, 1);
  return lines;
}

void BM_CountBulk(benchmark::State& state) {
  const auto sources = static_cast<std::size_t>(state.range(0));
  const auto run = static_cast<std::size_t>(state.range(1));
  const auto n = static_cast<std::size_t>(state.range(2));
  auto metrics = NewMetrics({});
  if (sources > 0) {
    std::vector<SourceLabels> table(sources + 1);
    for (std::size_t i = 1; i <= sources; ++i) table[i] = {{"service", "svc" + std::to_string(i)}};
    metrics->SetSources(table);
  }
  // One aggregator for the whole run, as in the agent; each bulk is offered at
  // once and waited for through OnCounted.
  LineQueue q(n);
  BoundedQueue<BatchPayload> batches(4);
  std::mutex mu;
  std::condition_variable cv;
  uint64_t counted = 0;  // guarded by mu
  AggregateOptions o;
  o.Lines = &q;
  o.Metrics = metrics;
  o.Every = std::chrono::hours(1);
  o.OutBatches = &batches;
  o.OnCounted = [&](std::span<const LinePos> tags) {
    std::lock_guard lock(mu);
    counted += tags.size();
    cv.notify_one();
  };
  std::jthread aggregator([&](std::stop_token token) { Aggregate(token, o); });
  const auto& lines = Corpus();
  std::size_t at = 0;
  uint64_t want = 0;
  LineBlock bulk;
  for (auto _ : state) {
    state.PauseTiming();
    bulk.Clear();
    if (at + n > lines.size()) at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const uint16_t src = sources > 0 ? static_cast<uint16_t>(1 + (i / run) % sources) : 0;
      bulk.Append(lines[at + i], LinePos{LinePos::kNone, 0, src});
    }
    at += n;
    want += n;
    state.ResumeTiming();
    q.Offer(bulk);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return counted >= want; });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  aggregator.request_stop();
}
// Serial bulks (below the pool's 1,024 lines): runs of a read's size and of a whole bulk.
BENCHMARK(BM_CountBulk)
    ->MeasureProcessCPUTime()
    ->Args({0, 1000, 1000})
    ->Args({10, 1000, 1000})
    ->Args({10, 64, 1000})
    ->Args({10, 8, 1000})
    // A backlog: the pool takes runs of at least 1,024 lines.
    ->Args({0, 4096, 4096})
    ->Args({10, 4096, 4096})
    ->Args({10, 64, 4096});

}  // namespace
}  // namespace quellan
