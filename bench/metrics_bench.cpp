// Costs of the registry's hot paths: one increment, a snapshot of a full
// window, and the documents rendered from it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "classify/tally.h"
#include "pipeline/documents.h"
#include "base/json.h"
#include "pipeline/metrics.h"

namespace quellan {
namespace {

// A registry as it looks after a long run: every counter, five levels, four
// HTTP classes, twenty keywords, a run of line latencies and a full window of
// 240 points, each with its HTTP classes and latencies.
std::shared_ptr<Metrics> busyRegistry() {
  auto m = NewMetrics({std::chrono::seconds(5), 240});
  m->IncLines(123456789);
  m->IncParseErrors(12);
  m->IncDroppedLines(3);
  m->IncRotate(2);
  m->IncBatchesSent(4000);
  m->IncBatchesFailed(7);
  m->IncBatchDropped(1);
  for (const char* l : {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"}) m->IncLevel(l, 1000003);
  for (int code : {200, 302, 404, 503}) m->IncHTTP(code, 500001);
  for (int i = 0; i < 20; ++i) {
    const std::vector<std::string> kw{"keyword" + std::to_string(i)};
    // Keyword i is counted i + 1 times, from once for keyword0 to 20 times for keyword19, so no
    // two keywords tie.
    for (int n = 0; n <= i; ++n) m->IncErrKW(kw);
  }
  LineTally run;
  // 7919 shares no factor with 40000, so the products modulo 40000 visit every value from 0 to
  // 39999 in scattered order before repeating; 100000 steps make two and a half such rounds.
  for (uint64_t ms = 0; ms < 100000; ++ms) run.Latency.Record(ms * 7919 % 40000);
  m->ApplyTally(run);
  const auto t0 = std::chrono::system_clock::now();
  for (int i = 0; i < 240; ++i) {
    CountMap c{{"INFO", 1200u + i}, {"WARN", 31}, {"ERROR", 4}};
    // Every third point, 80 of the 240, has a fourth level, so the points don't all carry the same
    // keys.
    if (i % 3 == 0) c["DEBUG"] = 700;
    const CountMap http{{"2xx", 1100u + i}, {"4xx", 40}, {"5xx", 3}};
    // The first value matches the sum of the point's HTTP classes: 1100 + i, 40 and 3 make 1143 +
    // i.
    const LatencySummary lat{1143u + i, 73512u + 17u * i, 40211, 23, 180u + i, 2350u + 3u * i};
    // Points are stamped 5 s apart, the same step the registry was created with; the last lies
    // 1195 s after t0.
    m->PushSeriesPoint(t0 + std::chrono::seconds(5 * i), &c, &http, lat);
  }
  return m;
}

void BM_IncLines(benchmark::State& state) {
  auto m = NewMetrics({});
  // Counted once before the loop, so the timed calls are all repeats on a counter already in use.
  m->IncLines(1);
  for (auto _ : state) m->IncLines(1);
}
BENCHMARK(BM_IncLines);

void BM_IncLevel(benchmark::State& state) {
  // The busy registry has already counted WARN, so the loop times an existing level, not the first
  // sight of one.
  auto m = busyRegistry();
  for (auto _ : state) m->IncLevel("WARN", 1);
}
BENCHMARK(BM_IncLevel);

void BM_IncHTTP(benchmark::State& state) {
  auto m = busyRegistry();
  for (auto _ : state) m->IncHTTP(200, 1);
}
BENCHMARK(BM_IncHTTP);

void BM_IncErrKWTwo(benchmark::State& state) {
  auto m = busyRegistry();
  // Both keywords are already in the registry, and one iteration counts the two of them in a
  // single call.
  const std::vector<std::string> kws{"keyword3", "keyword17"};
  for (auto _ : state) m->IncErrKW(kws);
}
BENCHMARK(BM_IncErrKWTwo);

void BM_PushSeriesPointFullWindow(benchmark::State& state) {
  // The window already holds its 240 points, so every timed push meets a full one.
  auto m = busyRegistry();
  const CountMap c{{"INFO", 1200}, {"WARN", 31}, {"ERROR", 4}};
  const auto t = std::chrono::system_clock::now();
  for (auto _ : state) m->PushSeriesPoint(t, &c);
}
BENCHMARK(BM_PushSeriesPointFullWindow);

void BM_SnapshotFullWindow(benchmark::State& state) {
  auto m = busyRegistry();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        m->Snapshot("0123456789ab", "web-01", "http://127.0.0.1:9000/ingest", 8));
}
BENCHMARK(BM_SnapshotFullWindow)->Unit(benchmark::kMicrosecond);

void BM_EncodeSnapshotFullWindow(benchmark::State& state) {
  auto m = busyRegistry();
  // Taken once, outside the loop, so the time is the encoder's alone.
  const auto s = m->Snapshot("0123456789ab", "web-01", "http://127.0.0.1:9000/ingest", 8);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string doc = EncodeSnapshotDocument(s);
    // Each iteration encodes the same snapshot, so the last size stands for all of them in the
    // byte rate below.
    bytes = doc.size();
    benchmark::DoNotOptimize(doc.data());
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeSnapshotFullWindow)->Unit(benchmark::kMicrosecond);

// What one "/api/metrics" request costs the registry and the encoder together.
void BM_SnapshotAndEncodeFullWindow(benchmark::State& state) {
  auto m = busyRegistry();
  for (auto _ : state) {
    const std::string doc = EncodeSnapshotDocument(
        m->Snapshot("0123456789ab", "web-01", "http://127.0.0.1:9000/ingest", 8));
    benchmark::DoNotOptimize(doc.data());
  }
}
BENCHMARK(BM_SnapshotAndEncodeFullWindow)->Unit(benchmark::kMicrosecond);

void BM_JSONPreviewBatch(benchmark::State& state) {
  auto m = busyRegistry();
  // The snapshot is taken inside the loop, so its cost is part of this figure.
  for (auto _ : state)
    benchmark::DoNotOptimize(
        JSONPreviewBatch(m->Snapshot("0123456789ab", "web-01", "http://x", 8)));
}
BENCHMARK(BM_JSONPreviewBatch)->Unit(benchmark::kMicrosecond);

void BM_PromText(benchmark::State& state) {
  auto m = busyRegistry();
  for (auto _ : state)
    benchmark::DoNotOptimize(PromText(m->Snapshot("0123456789ab", "web-01", "http://x", 8)));
}
BENCHMARK(BM_PromText)->Unit(benchmark::kMicrosecond);

void BM_AppendStringMixed(benchmark::State& state) {
  // Mixes plain ASCII with quotes, angle brackets, multi-byte UTF-8 and the byte 0xff, which is
  // never valid in UTF-8. A hex escape runs on while hex digits follow, so the t and the spaces
  // after the escapes also end them.
  const std::string text =
      "GET /index.html?a=1&b=<2> HTTP/1.1 \"ok\" \xc3\xa9t\xc3\xa9 \xe2\x80\xa8 \xff tail of a log line";
  std::string out;
  for (auto _ : state) {
    // Emptied on each pass, or the text would pile up in out and the loop would time a growing
    // string.
    out.clear();
    json::AppendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AppendStringMixed);

}  // namespace
}  // namespace quellan
