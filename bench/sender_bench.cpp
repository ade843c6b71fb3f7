// Cost of one delivery over loopback: encoding the batch and one POST on a
// kept-alive connection, against a local server that answers at once; plain,
// gzip-compressed, and over TLS (to the sink, beside the same sink in plain).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "../tests/ingest_server.h"
#include "pipeline/documents.h"
#include "deliver/shipper.h"
#include "serve/sink.h"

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
  b.Counters = {
      {"batches_sent_total", 4000}, {"lines_total", 123456789}, {"parse_errors_total", 12}};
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

void BM_DeliverGzipKeptAlive(benchmark::State& state) {
  testing::IngestServer server;
  DeliveryOptions d;
  d.Gzip = true;
  HTTPClient client(std::chrono::seconds(5), d);
  const BatchPayload b = typicalBatch();
  const std::string url = server.URL();
  std::stop_source never;
  for (auto _ : state) {
    Status st = postWithRetry(never.get_token(), client, url, b, 0, {}, {});
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
  auto reqs = server.Requests();
  if (!reqs.empty()) {
    state.counters["body_bytes"] = static_cast<double>(reqs.back().Body.size());
    state.counters["json_bytes"] = static_cast<double>(EncodeBatchCompact(b).size());
  }
  state.counters["connections"] = server.Connections();
}
BENCHMARK(BM_DeliverGzipKeptAlive)->UseRealTime();

// A CA and a certificate for localhost, made with the openssl tool.
struct BenchPKI {
  testing::TempDir dir;
  bool ok = false;
  BenchPKI() {
    testing::WriteFile(dir.file("ext"), "subjectAltName=DNS:localhost\n");
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    std::string cmd = "cd '" + dir.path() + "' && openssl req -x509 " + ec +
                      " -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca && openssl req " +
                      ec +
                      " -keyout s.key -out s.csr -subj /CN=localhost && openssl x509 -req -in s.csr"
                      " -CA ca.pem -CAkey ca.key -set_serial 1 -days 2 -out s.pem -extfile ext";
    ok = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
};

// The sink on a thread of its own, over TLS when `tls` is given.
struct BenchSink {
  std::unique_ptr<SinkServer> server;
  std::thread runner;
  explicit BenchSink(const BenchPKI* tls) {
    SinkOptions o;
    o.Addr = "127.0.0.1:0";
    if (tls) {
      o.TLSCert = tls->dir.file("s.pem");
      o.TLSKey = tls->dir.file("s.key");
    }
    server = std::make_unique<SinkServer>(o);
    if (server->Listen().ok()) runner = std::thread([this] { server->Run(); });
  }
  ~BenchSink() {
    if (runner.joinable()) {
      server->Shutdown();
      runner.join();
    }
  }
};

void deliverToSink(benchmark::State& state, bool tls) {
  BenchPKI pki;
  if (tls && !pki.ok) {
    state.SkipWithError("openssl could not make a certificate");
    return;
  }
  BenchSink sink(tls ? &pki : nullptr);
  DeliveryOptions d;
  if (tls) d.CAFile = pki.dir.file("ca.pem");
  HTTPClient client(std::chrono::seconds(5), d);
  const BatchPayload b = typicalBatch();
  const std::string url = std::string(tls ? "https" : "http") +
                          "://localhost:" + std::to_string(sink.server->BoundPort()) + "/ingest";
  std::stop_source never;
  for (auto _ : state) {
    Status st = postWithRetry(never.get_token(), client, url, b, 0, {}, {});
    if (!st.ok()) {
      state.SkipWithError(st.message().c_str());
      break;
    }
  }
}

void BM_DeliverSinkPlainKeptAlive(benchmark::State& state) { deliverToSink(state, false); }
BENCHMARK(BM_DeliverSinkPlainKeptAlive)->UseRealTime();

// The handshake happens once; every later delivery reuses the TLS connection.
void BM_DeliverSinkTLSKeptAlive(benchmark::State& state) { deliverToSink(state, true); }
BENCHMARK(BM_DeliverSinkTLSKeptAlive)->UseRealTime();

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
