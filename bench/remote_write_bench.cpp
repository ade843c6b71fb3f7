// The cost of one Remote Write body: the hand-written encoder against
// libprotobuf-lite's generated code for the same .proto (when built with it),
// and snappy on top. Counters report the cost per sample.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "deliver/remote_write_encode.h"

#ifdef QUELLAN_PROTOBUF_LITE
#include "remote_write.pb.h"
#endif

namespace quellan {
namespace {

// A request as an agent with three labelled sources sends: per series the
// name, a level or class, the source's labels, instance and job.
std::vector<RemoteWriteSeries> fleetRequest(int n) {
  std::vector<RemoteWriteSeries> out;
  const char* names[] = {"quellan_lines_total", "quellan_http_lines_total", "quellan_dropped_lines_total"};
  for (int i = 0; i < n; ++i) {
    RemoteWriteSeries s;
    s.Labels = {{"__name__", names[i % 3]},
                {"env", "prod"},
                {"instance", "host-0042.eu-1.example"},
                {"job", "quellan"},
                {"level", "ERROR" + std::to_string(i)},
                {"service", "nginx"}};
    s.Value = 1234567.0 + i;
    s.TimestampMs = 1767225600000 + i;
    out.push_back(std::move(s));
  }
  return out;
}

void BM_EncodeHand(benchmark::State& state) {
  auto req = fleetRequest(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    EncodeWriteRequest(req, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(state.iterations() * req.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeHand)->Arg(100)->Arg(1000);

void BM_EncodeHandAndSnappy(benchmark::State& state) {
  auto req = fleetRequest(static_cast<int>(state.range(0)));
  std::string raw, packed;
  for (auto _ : state) {
    raw.clear();
    EncodeWriteRequest(req, raw);
    SnappyBlockCompress(raw, packed);
    benchmark::DoNotOptimize(packed.data());
  }
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(state.iterations() * req.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bytes"] = static_cast<double>(packed.size());
}
BENCHMARK(BM_EncodeHandAndSnappy)->Arg(100)->Arg(1000);

#ifdef QUELLAN_PROTOBUF_LITE
// The same request through generated messages: filled from the series each
// time, as an agent would, then serialized.
void BM_EncodeProtobufLite(benchmark::State& state) {
  auto req = fleetRequest(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    prometheus::WriteRequest wr;
    for (const auto& s : req) {
      auto* ts = wr.add_timeseries();
      for (const auto& l : s.Labels) {
        auto* pl = ts->add_labels();
        pl->set_name(l.Name);
        pl->set_value(l.Value);
      }
      auto* sm = ts->add_samples();
      sm->set_value(s.Value);
      sm->set_timestamp(s.TimestampMs);
    }
    out.clear();
    wr.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(state.iterations() * req.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeProtobufLite)->Arg(100)->Arg(1000);
#endif

}  // namespace
}  // namespace quellan
