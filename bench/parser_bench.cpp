// Classifier and aggregator throughput on realistic lines: the plain
// four-search classifier against ParseLine in the same run, and the whole
// aggregator loop (line queue -> classify -> registry) on one thread.
#include <benchmark/benchmark.h>

#include <stop_token>

#include "../tests/corpus.h"
#include "../tests/parser_reference.h"
#include "pipeline/aggregate.h"
#include "classify/tally.h"
#include "classify/line_rules.h"
#include "classify/parser.h"

namespace quellan {
namespace {

const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> lines = corpus::RealisticLines(500000, 1);
  return lines;
}

void setBytes(benchmark::State& state, size_t lines) {
  size_t bytes = 0;
  for (const auto& l : Corpus()) bytes += l.size();
  state.SetItemsProcessed(static_cast<int64_t>(lines));
  state.SetBytesProcessed(static_cast<int64_t>(lines * (bytes / Corpus().size())));
}

void BM_ParseLinePlain(benchmark::State& state) {
  const auto& lines = Corpus();
  size_t i = 0, n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reference::ParseLine(lines[i]));
    if (++i == lines.size()) i = 0;
    ++n;
  }
  setBytes(state, n);
}
BENCHMARK(BM_ParseLinePlain);

void BM_ParseLine(benchmark::State& state) {
  const auto& lines = Corpus();
  ParsedLine p;
  size_t i = 0, n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseLine(lines[i], p));
    benchmark::DoNotOptimize(p);
    if (++i == lines.size()) i = 0;
    ++n;
  }
  setBytes(state, n);
}
BENCHMARK(BM_ParseLine);
// Several classifying threads, each with its own compiled patterns.
BENCHMARK(BM_ParseLine)->Threads(4)->UseRealTime();

// Classifying and counting on one thread, latencies recorded: what the
// aggregator does per line before the registry sees the counts.
void BM_TallyLines(benchmark::State& state) {
  const auto& lines = Corpus();
  const size_t n = 4096;
  LineTally t;
  size_t from = 0, total = 0;
  for (auto _ : state) {
    if (from + n > lines.size()) from = 0;
    t.Clear();
    TallyLines(std::span<const std::string>(lines).subspan(from, n), t);
    benchmark::DoNotOptimize(t);
    from += n;
    total += n;
  }
  state.counters["latency_share"] = static_cast<double>(t.Latency.Count()) / static_cast<double>(n);
  setBytes(state, total);
}
BENCHMARK(BM_TallyLines)->Unit(benchmark::kMicrosecond);

// Structured lines, and the classification keys: "json" is json_lines alone,
// "all" every key (json_lines, aliases, added keywords, the strict rule).
const std::vector<std::string>& JSONCorpus() {
  static const std::vector<std::string> lines = corpus::JSONLines(200000, 2);
  return lines;
}

const LineRules& Rules(int which) {
  static const std::shared_ptr<const LineRules> json = [] {
    LineRuleKeys k;
    k.JSONLines = true;
    return NewLineRules(k).first;
  }();
  static const std::shared_ptr<const LineRules> all = [] {
    LineRuleKeys k;
    k.JSONLines = true;
    k.ErrorKeywordsAdd = {"OOMKilled", "segfault", "circuit open"};
    k.LevelAliases = {{"CRIT", "ERROR"}, {"NOTICE", "INFO"}, {"SEVERE", "ERROR"}};
    k.HTTPStatusRule = "strict";
    return NewLineRules(k).first;
  }();
  static const std::shared_ptr<const LineRules> plain = [] {
    LineRuleKeys k;
    k.ErrorKeywordsAdd = {"OOMKilled", "segfault", "circuit open"};
    k.LevelAliases = {{"CRIT", "ERROR"}, {"NOTICE", "INFO"}, {"SEVERE", "ERROR"}};
    k.HTTPStatusRule = "strict";
    return NewLineRules(k).first;
  }();
  switch (which) {
    case 1: return *json;
    case 2: return *all;
    case 3: return *plain;
    default: return *DefaultLineRules();
  }
}

void run(benchmark::State& state, const std::vector<std::string>& lines, const LineRules* rules) {
  ParsedLine p;
  size_t i = 0, n = 0, bytes = 0;
  for (auto _ : state) {
    bool ok = rules ? ParseLine(lines[i], *rules, p) : ParseLine(lines[i], p);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(p);
    bytes += lines[i].size();
    if (++i == lines.size()) i = 0;
    ++n;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Arg: 0 the built-in rules through the rules entry, 1 json_lines, 2 every key
// with json_lines, 3 every key but json_lines. The plain ParseLine, without a
// rules object, is BM_ParseLine above and BM_ParseLineJSONBuiltin here.
void BM_ParseLineRules(benchmark::State& state) {
  run(state, Corpus(), &Rules(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ParseLineRules)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void BM_ParseLineJSONBuiltin(benchmark::State& state) { run(state, JSONCorpus(), nullptr); }
BENCHMARK(BM_ParseLineJSONBuiltin);

void BM_ParseLineJSONRules(benchmark::State& state) {
  run(state, JSONCorpus(), &Rules(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ParseLineJSONRules)->Arg(1)->Arg(2)->Arg(3);

// The aggregator drains a full, closed line queue into a real registry; the
// time covers every line from the queue to its counters.
void BM_AggregateLoop(benchmark::State& state) {
  const auto& lines = Corpus();
  const size_t n = static_cast<size_t>(state.range(0));
  size_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    LineQueue in(n);
    BoundedQueue<BatchPayload> out(4);
    LineBlock block;
    for (size_t i = 0; i < n; ++i) block.Append(lines[i % lines.size()], LinePos{});
    in.Offer(block);
    in.Close();
    AggregateOptions o;
    o.Lines = &in;
    o.Metrics = NewMetrics(SeriesWindow{});
    o.Every = std::chrono::hours(1);
    o.OutBatches = &out;
    o.DropOnFull = true;
    o.MaxTopErrors = 8;
    std::shared_ptr<Metrics> m = o.Metrics;
    state.ResumeTiming();
    Aggregate(std::stop_token{}, std::move(o));
    state.PauseTiming();
    if (m->Snapshot("", "", "", 0).Counters[std::string(kLinesTotal)] != n) {
      state.SkipWithError("not every line was counted");
    }
    state.ResumeTiming();
    total += n;
  }
  setBytes(state, total);
}
BENCHMARK(BM_AggregateLoop)->Arg(200000)->Unit(benchmark::kMillisecond);

// Building the rules from a long error_keywords list, as a reload does on the
// main thread: grows with the list's length, not its square.
static void BM_NewLineRulesKeywords(benchmark::State& state) {
  LineRuleKeys k;
  k.ErrorKeywords.emplace();
  for (int64_t i = 0; i < state.range(0); ++i) {
    std::string w = "kw";
    for (int64_t n = i;; n /= 26) {
      w += static_cast<char>('a' + n % 26);
      if (n < 26) break;
    }
    k.ErrorKeywords->push_back(std::move(w));
  }
  for (auto _ : state) benchmark::DoNotOptimize(NewLineRules(k).first);
}
BENCHMARK(BM_NewLineRulesKeywords)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quellan

