// The agent process: start sequence, signal watcher, wiring of the components,
// and the ordered shutdown.
#include "app.h"

#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "aggregate.h"
#include "config.h"
#include "dashboard.h"
#include "feed.h"
#include "log.h"
#include "metrics.h"
#include "oswrap.h"
#include "queue.h"
#include "sender.h"
#include "state.h"
#include "tailer.h"
#include "version.h"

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
// A thread that cannot be created (EAGAIN under a task limit) is logged and
// tried again every second until `token` is stopped; then none is returned.
template <class F>
std::thread startTask(std::stop_token token, F body) {
  auto run = [body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      LogLine(std::string("task failed: ") + e.what());
    } catch (...) {
      LogLine("task failed");
    }
  };
  std::string lastError;
  for (;;) {
    try {
      return std::thread(run);
    } catch (const std::system_error& e) {
      if (lastError != e.what()) LogLine(Format("cannot start a task: {}; retrying", e.what()));
      lastError = e.what();
    }
    sleepCtx(token, std::chrono::seconds(1));
    if (token.stop_requested()) return std::thread();
  }
}

// Every followed file holds one descriptor: take all that the hard limit
// allows (systemd's default soft limit is 1,024).
void raiseFileLimit() {
  struct rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) {
    LogLine(Format("cannot raise the open-file limit: {}", std::strerror(errno)));
  }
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
  if (cl.Outcome == ParseOutcome::kVersion) {
    std::string line = versionLine() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  if (cl.Outcome == ParseOutcome::kError) {
    std::string out = cl.Error + "\n" + usageText(argv0);
    std::fwrite(out.data(), 1, out.size(), stderr);
    return 2;
  }

  // The configuration file over the defaults; one that cannot be read or
  // decoded ends the process.
  raiseFileLimit();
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
  if (Status bad = checkDelivery(cfg); !bad.ok()) {  // -endpoint, after the file's own check
    LogLine(Format("config load error: {}", bad));
    return 1;
  }
  if (cfg.Logs.empty()) {
    LogLine("no logs configured. Use -logs or config.json (field: logs).");
    LogLine("example: -logs \"./examples/app.log\"");
  }
  std::string cwd = workingDirectory();
  for (auto& p : cfg.Logs) p = absPath(p, cwd);
  if (!cfg.StateFile.empty()) cfg.StateFile = absPath(cfg.StateFile, cwd);
  // An exclude without a directory matches file names anywhere.
  for (auto& p : cfg.Exclude) {
    if (p.find('/') != std::string::npos) p = absPath(p, cwd);
  }
  const Handover h = handOver(cfg);
  // The loaded keys were checked as they were read, so building cannot fail here.
  auto [rules, rulesErr] = NewLineRules(cfg.Rules);
  if (!rulesErr.ok()) {
    LogLine(Format("config load error: {}", rulesErr));
    return 1;
  }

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
  LineQueue lines(h.LineQueueCapacity);
  BoundedQueue<BatchPayload> batches(h.BatchQueueCapacity);
  std::shared_ptr<Metrics> metrics = NewMetrics(SeriesWindow{h.SeriesStep, h.SeriesCapacity});
  auto files = std::make_shared<FileTable>();

  // Positions across restarts, when a state file is configured: the last run's
  // records decide where each file continues; a state file that cannot be used
  // is as none, after one line saying why.
  std::unique_ptr<Positions> book;
  std::unique_ptr<StateWriter> stateWriter;
  if (!cfg.StateFile.empty()) {
    std::vector<FileRecord> recorded;
    std::string reason;
    if (loadStateFile(cfg.StateFile, recorded, reason) == LoadOutcome::kUnusable) {
      LogLine(Format("state file {}: {}; starting without it", cfg.StateFile, reason));
    }
    book = std::make_unique<Positions>(std::move(recorded));
    stateWriter = std::make_unique<StateWriter>(cfg.StateFile, *book,
                                                [](std::string_view m) { LogLine(m); });
  }
  FeedOptions feedOptions;
  feedOptions.Lines = &lines;
  feedOptions.Counters = metrics.get();
  feedOptions.Book = book.get();
  feedOptions.Pause = h.PauseOnFull;
  feedOptions.Token = root.get_token();
  auto feed = std::make_shared<LineFeed>(std::move(feedOptions));

  // The pipeline: one reader for every file and pattern, then the aggregator
  // and the shipper, each on the root token.
  FollowOptions fo;
  fo.Entries = cfg.Logs;
  fo.Exclude = cfg.Exclude;
  fo.MaxFiles = cfg.MaxFiles;
  fo.StartAtEnd = cfg.StartAtEnd;
  fo.PollInterval = h.PollInterval;
  fo.MaxLineBytes = h.MaxLineBytes;
  // With "drop" never waits: a full line queue drops the lines and counts
  // each, so a slow aggregator cannot hold up reading. With "pause" the reader
  // waits for room (or the stop) and the lines stay unread meanwhile. The lines
  // of one read go in one offer, which hands spent storage back.
  fo.EmitBatch = [feed](std::vector<std::string>& batch, std::vector<LinePos>& pos) {
    feed->OfferBatch(batch, pos);
  };
  fo.Book = book.get();
  fo.Logf = PrefixedLog("[tail] ");
  fo.OnRotateEvent = [m = metrics.get()] { m->IncRotate(1); };
  fo.Table = files;
  std::thread reader = startTask(root.get_token(), [token = root.get_token(), fo = std::move(fo)]() mutable {
    FollowFiles(token, std::move(fo));
  });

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
  if (book) ao.OnCounted = [b = book.get()](std::span<const LinePos> tags) { b->Counted(tags); };
  if (!rules->IsDefault()) ao.Rules = rules;
  std::thread aggregator = startTask(root.get_token(), [token = root.get_token(), ao = std::move(ao)]() mutable {
    Aggregate(token, std::move(ao));
  });

  // The state file is written at every batch interval, off the aggregator's
  // thread so that a slow disk never holds up counting.
  std::thread stateTask;
  if (stateWriter) {
    stateTask = startTask(root.get_token(),
                          [token = root.get_token(), w = stateWriter.get(), every = h.Every] {
                            while (sleepCtxErr(token, every)) w->Write();
                          });
  }

  SendOptions so;
  so.In = &batches;
  so.Metrics = metrics;
  so.Endpoint = cfg.Endpoint;
  so.HTTPTimeout = h.HTTPTimeout;
  so.RetryMax = h.RetryMax;
  so.RetryBase = h.RetryBase;
  so.RetryCap = h.RetryCap;
  so.Logf = PrefixedLog("[send] ");
  so.Delivery = {.CAFile = cfg.CAFile,
                 .ClientCertFile = cfg.ClientCertFile,
                 .ClientKeyFile = cfg.ClientKeyFile,
                 .TLSServerName = cfg.TLSServerName,
                 .Headers = cfg.Headers,
                 .BearerTokenFile = cfg.BearerTokenFile,
                 .PasswordFile = cfg.PasswordFile,
                 .Gzip = cfg.Gzip,
                 .RetryJitter = cfg.RetryJitter};
  std::thread shipper = startTask(root.get_token(), [token = root.get_token(), so = std::move(so)]() mutable {
    SendBatches(token, std::move(so));
  });

  // The dashboard, on the registry; it shows the endpoint without its
  // password. A server that cannot listen stops the whole agent, as a signal
  // would.
  Config dashCfg = cfg;
  dashCfg.Endpoint = shownEndpoint;
  dashCfg.Headers.clear();  // a header value may be a key; the dashboard never needs them
  DashboardServer server(cfg.DashboardAddr,
                         NewDashboardHandler(metrics, std::move(dashCfg), collectorID,
                                             lookupHostname, files),
                         h.ReadHeaderTimeout);
  std::thread dashboard = startTask(root.get_token(), [&server, addr = cfg.DashboardAddr, root]() mutable {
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
  if (reader.joinable()) reader.join();
  lines.Close();
  if (aggregator.joinable()) aggregator.join();
  // Once more now that nothing is counted any longer: the positions of every
  // line counted up to the stop.
  if (stateTask.joinable()) stateTask.join();
  if (stateWriter) stateWriter->Write();
  batches.Close();
  if (shipper.joinable()) shipper.join();
  if (dashboard.joinable()) dashboard.join();
  LogLine("stopped");
  return 0;
}

}  // namespace quellan
