// Costs of the dashboard: each route's handler on a busy registry, and whole
// requests over a kept-alive loopback connection to the real server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "classify/tally.h"
#include "serve/dashboard.h"
#include "pipeline/metrics.h"

namespace quellan {
namespace {

namespace http = boost::beast::http;

// A registry after a long run: five levels, four HTTP classes, twenty keywords,
// line latencies and a full window of 240 points with their latencies.
std::shared_ptr<Metrics> busyRegistry() {
  auto m = NewMetrics({std::chrono::seconds(5), 240});
  m->IncLines(123456789);
  m->IncBatchesSent(4000);
  for (const char* l : {"DEBUG", "INFO", "WARN", "ERROR", "TRACE"}) m->IncLevel(l, 1000003);
  for (int code : {200, 302, 404, 503}) m->IncHTTP(code, 500001);
  for (int i = 0; i < 20; ++i) {
    const std::vector<std::string> kw{"keyword" + std::to_string(i)};
    for (int n = 0; n <= i; ++n) m->IncErrKW(kw);
  }
  LineTally run;
  for (uint64_t ms = 0; ms < 100000; ++ms) run.Latency.Record(ms * 7919 % 40000);
  m->ApplyTally(run);
  CountMap point{{"ERROR", 12}, {"INFO", 900}, {"WARN", 40}};
  const CountMap http{{"2xx", 900}, {"4xx", 40}, {"5xx", 12}};
  const LatencySummary lat{952, 70311, 40211, 23, 180, 2350};
  auto t = std::chrono::system_clock::now();
  for (int i = 0; i < 240; ++i)
    m->PushSeriesPoint(t + std::chrono::seconds(5 * i), &point, &http, lat);
  return m;
}

DashboardHandler busyHandler() {
  return NewDashboardHandler(busyRegistry(), DashboardOptions{}, "0123456789ab", [] { return "bench-host"; });
}

void BM_Route(benchmark::State& state, const char* target) {
  DashboardHandler h = busyHandler();
  HttpRequest req{http::verb::get, target, 11};
  size_t bytes = 0;
  for (auto _ : state) {
    HttpResponse res = h(req);
    bytes += res.body().size();
    benchmark::DoNotOptimize(res);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_Route, page, "/");
BENCHMARK_CAPTURE(BM_Route, metrics, "/api/metrics");
BENCHMARK_CAPTURE(BM_Route, preview, "/api/preview");
BENCHMARK_CAPTURE(BM_Route, prom, "/metrics");
BENCHMARK_CAPTURE(BM_Route, redirect, "/a/../api//metrics?x=1");

// One GET of the metrics document per iteration on one kept-alive connection.
void BM_LoopbackMetricsRequest(benchmark::State& state) {
  DashboardServer server("127.0.0.1:0", busyHandler(), std::chrono::seconds(3));
  Status result;
  std::thread t([&] { result = server.ListenAndServe(); });
  while (server.BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.BoundPort());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("connect failed");
  }
  const std::string req = "GET /api/metrics HTTP/1.1\r\nHost: b\r\n\r\n";
  std::string buf(1 << 20, '\0');
  for (auto _ : state) {
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      state.SkipWithError("send failed");
      break;
    }
    // Read until the body's closing line feed; the document has exactly one.
    size_t got = 0;
    for (;;) {
      ssize_t n = recv(fd, buf.data() + got, buf.size() - got, 0);
      if (n <= 0) {
        state.SkipWithError("recv failed");
        break;
      }
      got += static_cast<size_t>(n);
      if (buf[got - 1] == '\n' && got > 4 && buf.compare(got - 2, 2, "}\n") == 0) break;
    }
  }
  close(fd);
  server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  t.join();
}
BENCHMARK(BM_LoopbackMetricsRequest)->UseRealTime();

}  // namespace
}  // namespace quellan
