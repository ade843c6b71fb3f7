// Cost of one delivery over loopback: encoding the batch and one POST on a
// kept-alive connection, against a local server that answers at once.
#include <benchmark/benchmark.h>

#include <stop_token>
#include <string>

#include "../tests/ingest_server.h"
#include "sender.h"

namespace quellan {
namespace {

// A batch as a busy agent builds it: five levels, four classes, eight keywords.
BatchPayload typicalBatch() {
  BatchPayload b;
  b.CollectorID = "0123456789ab";
  b.Hostname = "web-1.example.internal";
  b.Endpoint = "http://127.0.0.1:9000/ingest";
  b.Timestamp = "2026-12-20T08:19:47.012Z";
  for (const char* l : {"DEBUG", "ERROR", "INFO", "TRACE", "WARN"}) b.Levels[l] = 1000003;
  for (const char* c : {"2xx", "3xx", "4xx", "5xx"}) b.HTTP[c] = 500001;
  b.Counters = {{"batches_sent_total", 4000}, {"lines_total", 123456789}, {"parse_errors_total", 12}};
  b.TopErrors = std::vector<KV>{};
  for (int i = 0; i < 8; ++i) b.TopErrors->push_back({"keyword" + std::to_string(i), 100u - i});
  return b;
}

void BM_DeliverKeptAlive(benchmark::State& state) {
  testing::IngestServer server;
  HTTPClient client(std::chrono::seconds(5));
  const BatchPayload b = typicalBatch();
  const std::string url = server.URL();
  std::stop_source never;
  for (auto _ : state) {
    Status st = postWithRetry(never.get_token(), client, url, b, 0, {}, {});
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
  state.counters["connections"] = server.Connections();
}
BENCHMARK(BM_DeliverKeptAlive)->UseRealTime();

// A refused connection: the cost of a failed attempt, which must not grow.
void BM_DeliverRefused(benchmark::State& state) {
  int port;
  {
    testing::IngestServer probe;  // a port that was just free and is closed again
    port = probe.Port();
  }
  HTTPClient client(std::chrono::seconds(5));
  const BatchPayload b = typicalBatch();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ingest";
  std::stop_source never;
  for (auto _ : state) {
    benchmark::DoNotOptimize(postWithRetry(never.get_token(), client, url, b, 0, {}, {}));
  }
}
BENCHMARK(BM_DeliverRefused)->UseRealTime();

}  // namespace
}  // namespace quellan
