// The agent process: start sequence, signal watcher, wiring of the components,
// and the ordered shutdown.
#include "app.h"

#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "aggregate.h"
#include "config.h"
#include "dashboard.h"
#include "log.h"
#include "metrics.h"
#include "oswrap.h"
#include "queue.h"
#include "sender.h"
#include "tailer.h"

namespace quellan {

std::string stableID(std::string_view hostname, const std::vector<std::string>& logs,
                     std::string_view endpoint) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  const unsigned char zero = 0;
  EVP_DigestUpdate(ctx, hostname.data(), hostname.size());
  EVP_DigestUpdate(ctx, &zero, 1);
  for (size_t i = 0; i < logs.size(); ++i) {
    if (i > 0) EVP_DigestUpdate(ctx, "|", 1);
    EVP_DigestUpdate(ctx, logs[i].data(), logs[i].size());
  }
  EVP_DigestUpdate(ctx, &zero, 1);
  EVP_DigestUpdate(ctx, endpoint.data(), endpoint.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 6; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

namespace {

// Runs `body` on a thread of its own, which the shutdown joins. A last-resort
// catch keeps an unexpected exception from taking the process down silently.
template <class F>
std::thread startTask(F body) {
  return std::thread([body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      LogLine(std::string("task failed: ") + e.what());
    } catch (...) {
      LogLine("task failed");
    }
  });
}

std::string workingDirectory() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return "";
  return p.string();
}

}  // namespace

int RunAgent(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string argv0 = argc > 0 ? argv[0] : "quellan";

  // The command line first: help and usage errors end the process before
  // anything has been read or started.
  ParseResult cl = parseCommandLine(args);
  if (cl.Outcome == ParseOutcome::kHelp) {
    std::string usage = usageText(argv0);
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return 0;
  }
  if (cl.Outcome == ParseOutcome::kError) {
    std::string out = cl.Error + "\n" + usageText(argv0);
    std::fwrite(out.data(), 1, out.size(), stderr);
    return 2;
  }

  // The configuration file over the defaults; one that cannot be read or
  // decoded ends the process.
  auto [cfg, err] = loadConfig(cl.Values.ConfigPath);
  if (!err.ok()) {
    LogLine(Format("config load error: {}", err));
    return 1;
  }

  // The command line overrides the file. With no logs the agent still runs
  // (dashboard, empty batches) and says how to name some. Paths are made
  // absolute once, so the collector identifier names the same files however
  // they were written; from here on the configuration is final, and the
  // components receive its clamped values.
  applyOverrides(cfg, cl.Values);
  if (cfg.Logs.empty()) {
    LogLine("no logs configured. Use -logs or config.json (field: logs).");
    LogLine("example: -logs \"./examples/app.log\"");
  }
  std::string cwd = workingDirectory();
  for (auto& p : cfg.Logs) p = absPath(p, cwd);
  const Handover h = handOver(cfg);

  // The root token, and the signal watcher that stops it. SIGINT and SIGTERM
  // are blocked before any other thread exists so that only the watcher's
  // sigwait ever takes them.
  std::stop_source root;
  blockStopSignals();
  watchStopSignals([root]() mutable { root.request_stop(); });

  // The identity every document carries. The collector identifier comes from
  // the host name, the paths and the endpoint as configured; people and peers
  // see the endpoint without its password. A host name that cannot be read is
  // empty.
  std::string hostname;
  (void)osHostname(hostname);
  const std::string collectorID = stableID(hostname, cfg.Logs, cfg.Endpoint);
  const std::string shownEndpoint = displayEndpoint(cfg.Endpoint);

  // The two bounded queues between the tasks and the registry they all count
  // into; they outlive every task, which the shutdown joins before returning.
  BoundedQueue<std::string> lines(h.LineQueueCapacity);
  BoundedQueue<BatchPayload> batches(h.BatchQueueCapacity);
  std::shared_ptr<Metrics> metrics = NewMetrics(SeriesWindow{h.SeriesStep, h.SeriesCapacity});

  // The pipeline: one tailer per file, in the configured order, then the
  // aggregator and the shipper, each on the root token.
  std::vector<std::thread> tailers;
  for (const auto& path : cfg.Logs) {
    TailOptions to;
    to.Path = path;
    to.StartAtEnd = cfg.StartAtEnd;
    to.PollInterval = h.PollInterval;
    to.MaxLineBytes = h.MaxLineBytes;
    // Never waits: a full line queue drops the line and counts it, so a slow
    // aggregator cannot hold up reading. The recycling offer hands the tailer
    // back a spent line's storage.
    to.Emit = [&lines, m = metrics.get()](std::string&& line) {
      if (!lines.OfferRecycling(line)) m->IncDroppedLines(1);
    };
    to.Logf = PrefixedLog("[tail] ");
    to.OnRotateEvent = [m = metrics.get()] { m->IncRotate(1); };
    tailers.push_back(startTask([token = root.get_token(), to = std::move(to)]() mutable {
      TailFile(token, std::move(to));
    }));
  }

  AggregateOptions ao;
  ao.Lines = &lines;
  ao.Metrics = metrics;
  ao.Every = h.Every;
  ao.OutBatches = &batches;
  ao.CollectorID = collectorID;
  ao.Hostname = hostname;
  ao.Endpoint = shownEndpoint;
  ao.DropOnFull = h.DropOnFull;
  ao.Logf = PrefixedLog("[agg] ");
  ao.MaxTopErrors = h.MaxTopErrors;
  std::thread aggregator = startTask([token = root.get_token(), ao = std::move(ao)]() mutable {
    Aggregate(token, std::move(ao));
  });

  SendOptions so;
  so.In = &batches;
  so.Metrics = metrics;
  so.Endpoint = cfg.Endpoint;
  so.HTTPTimeout = h.HTTPTimeout;
  so.RetryMax = h.RetryMax;
  so.RetryBase = h.RetryBase;
  so.RetryCap = h.RetryCap;
  so.Logf = PrefixedLog("[send] ");
  std::thread shipper = startTask([token = root.get_token(), so = std::move(so)]() mutable {
    SendBatches(token, std::move(so));
  });

  // The dashboard, on the registry; it shows the endpoint without its
  // password. A server that cannot listen stops the whole agent, as a signal
  // would.
  Config dashCfg = cfg;
  dashCfg.Endpoint = shownEndpoint;
  DashboardServer server(cfg.DashboardAddr,
                         NewDashboardHandler(metrics, std::move(dashCfg), collectorID),
                         h.ReadHeaderTimeout);
  std::thread dashboard = startTask([&server, addr = cfg.DashboardAddr, root]() mutable {
    LogLine("dashboard: " + dashboardURL(addr));
    Status st = server.ListenAndServe();
    if (!st.ok()) {
      LogLine(Format("dashboard server error: {}", st));
      root.request_stop();
    }
  });

  // Runs until the root token is stopped: by a signal, or by the dashboard
  // failing.
  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, root.get_token(), [] { return false; });
  }

  // Shutdown. The stopped token has already woken every task's waits, so
  // nothing is drained: queued lines and batches and the unfinished interval
  // are dropped, and a delivery in flight is abandoned. The dashboard gets at
  // most 5 s to finish the requests it is serving. Each queue is closed only
  // once its producers have returned, so no offer ever meets a closed queue.
  server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  for (auto& t : tailers) t.join();
  lines.Close();
  aggregator.join();
  batches.Close();
  shipper.join();
  dashboard.join();
  LogLine("stopped");
  return 0;
}

}  // namespace quellan
