// The agent process: start sequence, the signal wait, wiring of the components,
// and the ordered shutdown.
#include "agent/agent.h"

#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <thread>

#include "pipeline/aggregate.h"
#include "agent/config_check.h"
#include "agent/pipeline_options.h"
#include "agent/start_line.h"
#include "config/command_line.h"
#include "config/config.h"
#include "config/decoder.h"
#include "config/paths.h"
#include "serve/dashboard.h"
#include "reader/offer.h"
#include "classify/line_rules.h"
#include "base/log.h"
#include "pipeline/metrics.h"
#include "base/os.h"
#include "base/signals.h"
#include "base/threads.h"
#include "pipeline/queue.h"
#include "deliver/remote_write.h"
#include "deliver/shipper.h"
#include "reader/state.h"
#include "reader/reader.h"
#include "agent/version.h"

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

// Every followed file holds one descriptor: take all that the hard limit
// allows (systemd's default soft limit is 1,024).
void raiseFileLimit() {
  struct rlimit r {};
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

// The configuration as a start forms it: the file over the defaults, the
// command line over the file, every log path absolute. Notes about the file
// (unknown keys) go to `notes`.
std::pair<Config, Status> formConfig(const ParseResult& cl, std::vector<std::string>* notes) {
  auto [cfg, err] = loadConfig(cl.Values.ConfigPath, notes);
  if (!err.ok()) return {cfg, err};
  applyOverrides(cfg, cl.Values);
  // -endpoint, after the file's own check.
  if (Status bad = checkDelivery(cfg); !bad.ok()) return {cfg, bad};
  std::string cwd = workingDirectory();
  for (auto& p : cfg.Logs) p = absPath(p, cwd);
  if (!cfg.StateFile.empty()) cfg.StateFile = absPath(cfg.StateFile, cwd);
  // An exclude without a directory matches file names anywhere.
  for (auto& p : cfg.Exclude) {
    if (p.find('/') != std::string::npos) p = absPath(p, cwd);
  }
  if (auto [rules, rulesErr] = NewLineRules(cfg.Rules); !rulesErr.ok()) return {cfg, rulesErr};
  return {cfg, Status()};
}

// The token the dashboard requires, when a token file is configured.
Status dashboardToken(const Config& cfg, std::string& token) {
  token.clear();
  if (cfg.DashboardTokenFile.empty()) return Status();
  return readTokenFile(cfg.DashboardTokenFile, token);
}

// The feed the readers offer to, replaceable while they run: a reload that
// resizes the line queue swaps in a new feed under the write lock, so that no
// offer is in flight on the old queue when it is closed.
struct LineSink {
  std::shared_mutex mu;
  std::shared_ptr<LineFeed> feed;  // guarded by mu

  void OfferBlock(LineBlock& lines) {
    std::shared_lock lock(mu);
    feed->OfferBlock(lines);
  }
};

// The dashboard's current handler, replaceable while requests are served.
struct HandlerSlot {
  std::mutex mu;
  std::shared_ptr<const DashboardHandler> current;  // guarded by mu
  std::shared_ptr<const DashboardHandler> Get() {
    std::lock_guard lock(mu);
    return current;
  }
  void Set(DashboardHandler h) {
    auto p = std::make_shared<const DashboardHandler>(std::move(h));
    std::lock_guard lock(mu);
    current = std::move(p);
  }
};

// Everything the main thread starts, and how a reload replaces parts of it.
class Agent {
 public:
  // `signals` is the main thread's wait, on `root`'s token.
  Agent(Config cfg, std::stop_source root, SignalWait& signals)
      : cfg(std::move(cfg)), root(std::move(root)), signals(signals) {}

  void Start();
  // Replaces the running configuration with `next` in place; on failure
  // (the new dashboard address cannot be bound, the token file cannot be
  // read) nothing changes and the error is returned.
  Status Reload(Config next);
  // Whether the last reload, from reading the file on, took.
  void NoteReload(bool ok) { metrics->NoteReload(ok); }
  void Stop();
  // With a state file, writes it when its interval has come round. Returns
  // when the next write is due; time_point::max() without a state file.
  std::chrono::steady_clock::time_point WriteStateWhenDue();
  // Stops the root token for a stop signal; a second one from now on ends the
  // process at once. On the main thread.
  void StopBySignal();
  // Whether the dashboard could not be served (at the start or later), which
  // stopped the agent: a failure, whatever the stop's order.
  bool Failed() const { return dashboardFailed.load(); }

 private:
  struct Pipeline {
    std::unique_ptr<LineQueue> lines;
    std::shared_ptr<LineFeed> feed;
    std::unique_ptr<BoundedQueue<BatchPayload>> batches;
    std::stop_source stop;
    std::optional<std::stop_callback<std::function<void()>>> link;
    std::thread aggregator, shipper;
  };
  struct Dashboard {
    std::unique_ptr<DashboardServer> server;
    std::thread task;
  };
  // One task per Remote Write target, on a stop source of its own: they are
  // stopped after the pipeline, so that their last request carries every
  // line counted.
  struct RemoteWriters {
    std::stop_source stop;
    std::vector<std::thread> tasks;
  };
  // The targets' figures, read by "/metrics" and by every target's requests.
  struct RemoteWriteBoard {
    std::mutex mu;
    std::vector<std::shared_ptr<RemoteWriteStats>> stats;  // guarded by mu
    std::vector<std::shared_ptr<RemoteWriteStats>> Get() {
      std::lock_guard lock(mu);
      return stats;
    }
  };

  template <class F>
  std::thread startTask(std::stop_source& root, F body);
  void dashboardFailedWith(const Status& st);
  std::string identity(const Config& c) const { return stableID(hostname, c.Logs, c.Endpoint); }
  void startReader(const Config& c);
  static FollowSet followSet(const Config& c);
  std::unique_ptr<Pipeline> startPipeline(const PipelineOptions& o);
  void stopPipeline(std::unique_ptr<Pipeline>& p);
  DashboardHandler handlerFor(const Config& c, const std::string& token) const;
  Status listenDashboard(const Config& c, Dashboard& d);
  void serveDashboard(Dashboard& d);
  void stopDashboard(Dashboard& d);
  std::function<std::vector<Family>()> remoteWriteFamilies(const Config& c) const;
  std::function<std::vector<Snapshot::RemoteWriteView>()> remoteWriteTargets(const Config& c) const;
  void startRemoteWrite(const Config& c);
  void stopRemoteWrite();

  Config cfg;
  std::stop_source root;
  SignalWait& signals;
  std::atomic<bool> dashboardFailed{false};
  std::string hostname;
  std::shared_ptr<Metrics> metrics;
  LineSink sink;
  std::unique_ptr<Positions> book;
  std::unique_ptr<StateWriter> stateWriter;
  // The state file is written on the main thread, between its waits for a
  // signal: a process at rest keeps no thread for it.
  std::chrono::steady_clock::duration stateEvery{};
  std::chrono::steady_clock::time_point stateDue = std::chrono::steady_clock::time_point::max();
  // The one reader of every configured entry, on the root token; a reload
  // hands it the new entry set through `entries`.
  std::shared_ptr<FollowControl> entries = std::make_shared<FollowControl>();
  std::thread reader;
  std::unique_ptr<Pipeline> pipeline;
  // What the running pipeline was built from; a reload replaces the pipeline
  // exactly when this changes.
  PipelineOptions pipelineOpts;
  HandlerSlot handler;
  RefusedCount refused = std::make_shared<std::atomic<uint64_t>>(0);
  // What the reader publishes, for the dashboard.
  std::shared_ptr<FileTable> files = std::make_shared<FileTable>();
  // The version, the reload time and the queues' fill, for the page.
  std::shared_ptr<AgentStatus> status = std::make_shared<AgentStatus>(versionLine());
  Dashboard dashboard;
  RemoteWriters remoteWriters;
  std::shared_ptr<RemoteWriteBoard> remoteWriteBoard = std::make_shared<RemoteWriteBoard>();
};

// Runs `body` on a thread of its own, which the shutdown joins. A last-resort
// catch keeps an unexpected exception from taking the process down silently.
// A thread that cannot be created (EAGAIN under a task limit) is logged and
// tried again every second until `root` is stopped; then none is returned.
// Called on the main thread only, which takes the stop signals: one that comes
// while it waits here stops `root` (and a second then ends the process); a
// SIGHUP meanwhile waits for the main loop.
template <class F>
std::thread Agent::startTask(std::stop_source& root, F body) {
  auto run = [body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      LogLine(std::string("task failed: ") + e.what());
    } catch (...) {
      LogLine("task failed");
    }
  };
  return startThreadRetrying(
      std::move(run),
      [](const std::string& reason) {
        LogLine(Format("cannot start a task: {}; retrying", reason));
      },
      [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        if (signals.Next(until, SignalSet::kStopOnly) == SignalEvent::kStop) StopBySignal();
        return !root.stop_requested();
      });
}

void Agent::StopBySignal() {
  signals.ExitOnNextStop();
  root.request_stop();
}

// A dashboard that cannot be served stops the whole agent, as a signal would,
// and the process then ends with a failure status.
void Agent::dashboardFailedWith(const Status& st) {
  LogLine(Format("dashboard server error: {}", st));
  dashboardFailed.store(true);
  root.request_stop();
}

FollowSet Agent::followSet(const Config& c) {
  const Handover h = handOver(c);
  FollowSet set;
  set.Entries = c.Logs;
  set.EntrySources = sourceTable(c).EntrySource;
  set.Exclude = c.Exclude;
  set.MaxFiles = c.MaxFiles;
  set.StartAtEnd = c.StartAtEnd;
  set.PollInterval = h.PollInterval;
  set.MaxLineBytes = h.MaxLineBytes;
  return set;
}

void Agent::startReader(const Config& c) {
  FollowOptions fo(followSet(c));
  // Never waits: a full line queue drops the lines and counts each, so a slow
  // aggregator cannot hold up reading.
  fo.EmitBlock = [s = &sink](LineBlock& lines) { s->OfferBlock(lines); };
  fo.Book = book.get();
  if (!c.StateFile.empty())
    fo.OwnFiles = {c.StateFile, stateTempPath(c.StateFile), stateLockPath(c.StateFile)};
  fo.Logf = PrefixedLog("[tail] ");
  fo.OnRotateEvent = [m = metrics.get()] { m->IncRotate(1); };
  fo.OnSourceRotate = [m = metrics.get()](uint16_t source) { m->IncSourceRotate(source); };
  fo.Table = files;
  fo.Control = entries;
  reader = startTask(root, [token = root.get_token(), fo = std::move(fo)]() mutable {
    nameThisThread("reader");
    FollowFiles(token, std::move(fo));
  });
}

std::unique_ptr<Agent::Pipeline> Agent::startPipeline(const PipelineOptions& o) {
  auto p = std::make_unique<Pipeline>();
  p->lines = std::make_unique<LineQueue>(o.LineQueueCapacity);
  FeedOptions feedOptions;
  feedOptions.Lines = p->lines.get();
  feedOptions.Counters = metrics.get();
  feedOptions.Book = book.get();
  feedOptions.Pause = o.PauseOnFull;
  feedOptions.Token = root.get_token();
  p->feed = std::make_shared<LineFeed>(std::move(feedOptions));
  p->batches = std::make_unique<BoundedQueue<BatchPayload>>(o.BatchQueueCapacity);
  status->WatchQueues(p->lines.get(), p->batches.get());
  p->link.emplace(root.get_token(),
                  std::function<void()>([s = p->stop]() mutable { s.request_stop(); }));

  AggregateOptions ao;
  ao.Lines = p->lines.get();
  ao.Metrics = metrics;
  ao.Every = o.Every;
  ao.OutBatches = p->batches.get();
  ao.CollectorID = o.CollectorID;
  ao.Hostname = hostname;
  ao.Endpoint = o.ShownEndpoint;
  // A batch that finds the batch queue full is dropped and counted: a stalled
  // endpoint must not hold up counting.
  ao.DropOnFull = true;
  ao.Logf = PrefixedLog("[agg] ");
  ao.MaxTopErrors = o.MaxTopErrors;
  ao.Files = files;
  if (book) ao.OnCounted = [b = book.get()](std::span<const LinePos> tags) { b->Counted(tags); };
  if (auto [rules, rulesErr] = NewLineRules(o.Rules); rulesErr.ok() && !rules->IsDefault()) {
    ao.Rules = rules;
  }
  // The aggregator runs on the root token only: a reload closes its queue and
  // lets it take the lines already there, so that none is lost.
  p->aggregator = startTask(root,
                            [token = root.get_token(), ao = std::move(ao)]() mutable {
                              nameThisThread("aggregate");
                              Aggregate(token, std::move(ao));
                            });

  SendOptions so;
  so.In = p->batches.get();
  so.Metrics = metrics;
  so.Endpoint = o.Endpoint;
  so.HTTPTimeout = o.HTTPTimeout;
  so.RetryMax = o.RetryMax;
  so.RetryBase = o.RetryBase;
  so.RetryCap = o.RetryCap;
  so.Logf = PrefixedLog("[send] ");
  so.RetryLogf = so.Logf;
  so.Delivery = o.Delivery;
  p->shipper = startTask(root,
                         [token = p->stop.get_token(), so = std::move(so)]() mutable {
                           nameThisThread("ship");
                           SendBatches(token, std::move(so));
                         });
  return p;
}

// Each queue is closed only once its producers have returned (or, for the line
// queue, been pointed elsewhere), so no offer ever meets a closed queue.
void Agent::stopPipeline(std::unique_ptr<Pipeline>& p) {
  status->ForgetQueues(p->lines.get());
  p->lines->Close();
  if (p->aggregator.joinable()) p->aggregator.join();
  p->batches->Close();
  p->stop.request_stop();  // a delivery in back-off is abandoned, as at shutdown
  if (p->shipper.joinable()) p->shipper.join();
  p.reset();
}

DashboardHandler Agent::handlerFor(const Config& c, const std::string& token) const {
  // The dashboard shows the endpoint without its password.
  DashboardOptions shown{
      .Endpoint = displayEndpoint(c.Endpoint),
      .LogFiles = c.Logs.size(),
      .BatchIntervalSec =
          std::chrono::duration_cast<std::chrono::seconds>(handOver(c).Every).count(),
      .FileMetrics = c.FileMetrics,
      .RemoteWriteFamilies = remoteWriteFamilies(c),
      .RemoteWriteTargets = remoteWriteTargets(c)};
  DashboardHandler h = WithRefusedCount(
      NewDashboardHandler(metrics, std::move(shown), identity(c), lookupHostname, files, status,
                          {buildVersion(), buildCommit()}),
      refused);
  if (!token.empty()) h = RequireBearerToken(std::move(h), token);
  return h;
}

std::function<std::vector<Family>()> Agent::remoteWriteFamilies(const Config& c) const {
  if (c.RemoteWrite.empty()) return {};
  return [b = remoteWriteBoard] { return RemoteWriteFamilies(b->Get()); };
}

std::function<std::vector<Snapshot::RemoteWriteView>()> Agent::remoteWriteTargets(
    const Config& c) const {
  if (c.RemoteWrite.empty()) return {};
  return [b = remoteWriteBoard] { return RemoteWriteViews(b->Get()); };
}

void Agent::startRemoteWrite(const Config& c) {
  std::vector<std::shared_ptr<RemoteWriteStats>> stats;
  for (const auto& target : c.RemoteWrite) {
    stats.push_back(std::make_shared<RemoteWriteStats>(displayEndpoint(target.URL)));
  }
  {
    std::lock_guard lock(remoteWriteBoard->mu);
    remoteWriteBoard->stats = stats;
  }
  if (c.RemoteWrite.empty()) return;
  const Handover h = handOver(c);
  remoteWriters.stop = std::stop_source();
  for (size_t i = 0; i < c.RemoteWrite.size(); ++i) {
    RemoteWriteOptions o;
    o.Target = c.RemoteWrite[i];
    o.Interval = std::chrono::seconds(RemoteWriteIntervalSec(o.Target, c.BatchIntervalSec));
    o.HTTPTimeout = h.HTTPTimeout;
    o.RetryBase = h.RetryBase;
    o.RetryCap = h.RetryCap;
    o.RetryJitter = c.RetryJitter;
    o.Instance = hostname;
    o.UserAgent = "Quellan/" + buildVersion();
    o.Stats = stats[i];
    o.Logf = PrefixedLog("[remote_write] ");
    // What "/metrics" shows at this moment, the targets' own figures included.
    o.Collect = [m = metrics, files = files, status = status, fm = c.FileMetrics,
                 rw = remoteWriteFamilies(c)] {
      const Snapshot s = m->Snapshot("", "", "", std::numeric_limits<int64_t>::max());
      const std::vector<FileStatus> list = files->Files();
      return ExportedFamilies(s, &list, fm, status.get(), {buildVersion(), buildCommit()}, rw);
    };
    remoteWriters.tasks.push_back(
        startTask(root, [token = remoteWriters.stop.get_token(), o = std::move(o)]() mutable {
          nameThisThread("remote-write");
          RunRemoteWrite(token, std::move(o));
        }));
  }
}

// Each target sends its last request, with the values as they stand, within 2 s.
void Agent::stopRemoteWrite() {
  remoteWriters.stop.request_stop();
  for (auto& t : remoteWriters.tasks) {
    if (t.joinable()) t.join();
  }
  remoteWriters.tasks.clear();
}

Status Agent::listenDashboard(const Config& c, Dashboard& d) {
  const Handover h = handOver(c);
  d.server = std::make_unique<DashboardServer>(
      c.DashboardAddr, [this](const HttpRequest& req) { return (*handler.Get())(req); },
      h.ReadHeaderTimeout, h.DashboardMaxConnections, refused);
  return d.server->Listen();
}

void Agent::serveDashboard(Dashboard& d) {
  d.task = startTask(root, [this, server = d.server.get()] {
    nameThisThread("dashboard");
    if (Status st = server->Serve(); !st.ok()) dashboardFailedWith(st);
  });
}

void Agent::stopDashboard(Dashboard& d) {
  if (!d.server) return;
  d.server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (d.task.joinable()) d.task.join();
  d.server.reset();
}

void Agent::Start() {
  // The identity every document carries. The collector identifier comes from
  // the host name, the paths and the endpoint as configured; people and peers
  // see the endpoint without its password. A host name that cannot be read is
  // empty.
  (void)osHostname(hostname);
  const Handover h = handOver(cfg);
  metrics = NewMetrics(SeriesWindow{h.SeriesStep, h.SeriesCapacity});
  metrics->SetSources(sourceTable(cfg).Sources);

  // Positions across restarts, when a state file is configured: the last run's
  // records decide where each file continues; a state file that cannot be used
  // is as none, after one line saying why. It is written at every batch
  // interval, off the aggregator's thread (WriteStateWhenDue), and once more
  // at the stop.
  if (!cfg.StateFile.empty()) {
    std::vector<FileRecord> recorded;
    std::string reason;
    if (loadStateFile(cfg.StateFile, recorded, reason) == LoadOutcome::kUnusable) {
      LogLine(Format("state file {}: {}; starting without it", cfg.StateFile, reason));
    }
    book = std::make_unique<Positions>(std::move(recorded));
    stateWriter = std::make_unique<StateWriter>(cfg.StateFile, *book,
                                                [](std::string_view m) { LogLine(m); });
    stateEvery = std::chrono::duration_cast<std::chrono::steady_clock::duration>(h.Every);
    stateDue = std::chrono::steady_clock::now() + stateEvery;
  }

  // The queues and the aggregator and shipper between them, then the reader
  // of every configured entry, all on the root token. The reader runs even
  // without entries, so that a reload can add some.
  pipelineOpts = pipelineOptions(cfg, hostname);
  pipeline = startPipeline(pipelineOpts);
  sink.feed = pipeline->feed;
  startReader(cfg);
  startRemoteWrite(cfg);

  // The dashboard. A server that cannot listen stops the whole agent, as a
  // signal would, and the process ends with status 1. The start line comes
  // before listening, so that it is there even when listening fails, except
  // where the port is only known once bound.
  std::string token;
  (void)dashboardToken(cfg, token);  // read and checked before the start
  handler.Set(handlerFor(cfg, token));
  const std::string addr = cfg.DashboardAddr;
  const bool portAtBind = dashboardPortIsChosenAtBind(addr);
  if (!portAtBind) LogLine("dashboard: " + dashboardURL(addr));
  Status st = listenDashboard(cfg, dashboard);
  if (!st.ok()) {
    dashboardFailedWith(st);
    return;
  }
  if (portAtBind) LogLine("dashboard: " + dashboardURL(addr, dashboard.server->BoundPort()));
  LogLine("dashboard: " + listeningText(dashboard.server->BoundHost(), dashboard.server->BoundPort()));
  serveDashboard(dashboard);
}

Status Agent::Reload(Config next) {
  std::string token;
  if (Status st = dashboardToken(next, token); !st.ok()) return st;
  if (Status st = checkDeliveryFiles(pipelineOptions(next, "").Delivery); !st.ok()) return st;

  // A new dashboard address is bound before anything else changes, so that an
  // address that cannot be bound leaves the running configuration whole.
  Dashboard fresh;
  const bool rebind = next.DashboardAddr != cfg.DashboardAddr;
  if (rebind) {
    if (Status st = listenDashboard(next, fresh); !st.ok()) {
      fresh.server.reset();
      return st;
    }
  }

  // The reader takes the new entries in place: those that stay read on without
  // a gap, the removed ones' files are closed once what was read from them has
  // been handed on, the added ones start.
  // The registry learns the new sources first, so that the first lines the
  // reader tags under them find them there.
  metrics->SetSources(sourceTable(next).Sources);
  (void)entries->Update(followSet(next), root.get_token());

  // The aggregator and the shipper are replaced when what they were handed
  // changed; the reader offers to the new line queue from the moment it
  // exists, and the old one is closed only after that, its lines still counted.
  if (PipelineOptions nextOpts = pipelineOptions(next, hostname); nextOpts != pipelineOpts) {
    std::unique_ptr<Pipeline> old = std::move(pipeline);
    pipeline = startPipeline(nextOpts);
    {
      std::unique_lock lock(sink.mu);
      sink.feed = pipeline->feed;
    }
    stopPipeline(old);
    pipelineOpts = std::move(nextOpts);
  }

  // The targets start again when what they were handed changed; the old ones
  // send their last request first.
  const Handover oldH = handOver(cfg), newH = handOver(next);
  const bool replaceRemoteWrite =
      next.RemoteWrite != cfg.RemoteWrite || next.FileMetrics != cfg.FileMetrics ||
      next.BatchIntervalSec != cfg.BatchIntervalSec || next.RetryJitter != cfg.RetryJitter ||
      oldH.HTTPTimeout != newH.HTTPTimeout || oldH.RetryBase != newH.RetryBase ||
      oldH.RetryCap != newH.RetryCap;
  if (replaceRemoteWrite) {
    stopRemoteWrite();
    startRemoteWrite(next);
  }

  handler.Set(handlerFor(next, token));
  if (rebind) {
    stopDashboard(dashboard);
    dashboard = std::move(fresh);
    LogLine("dashboard: " + dashboardURL(next.DashboardAddr, dashboard.server->BoundPort()));
    LogLine("dashboard: " + listeningText(dashboard.server->BoundHost(), dashboard.server->BoundPort()));
    serveDashboard(dashboard);
  } else if (dashboard.server) {
    dashboard.server->SetMaxConnections(handOver(next).DashboardMaxConnections);
  }
  // The reader registers every file with the book of positions as it takes
  // it, so a state file can only be taken up at a start.
  if (next.StateFile != cfg.StateFile) {
    LogLine(Format("reload: a changed state_file takes effect at the next start; until then {}",
                   cfg.StateFile.empty() ? std::string("no positions are kept")
                                         : "positions are kept in " + cfg.StateFile));
    next.StateFile = cfg.StateFile;
  }
  cfg = std::move(next);
  status->Reloaded();
  return Status();
}

void Agent::Stop() {
  // Shutdown. The stopped token has already woken every task's waits, so
  // nothing is drained: queued lines and batches and the unfinished interval
  // are dropped, and a delivery in flight is abandoned. The dashboard gets at
  // most 5 s to finish the requests it is serving. Each queue is closed only
  // once its producers have returned, so no offer ever meets a closed queue.
  if (dashboard.server) {
    dashboard.server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  if (reader.joinable()) reader.join();
  stopPipeline(pipeline);
  stopRemoteWrite();
  // Once more now that nothing is counted any longer: the positions of every
  // line counted up to the stop.
  if (stateWriter) stateWriter->Write();
  stopDashboard(dashboard);
}

std::chrono::steady_clock::time_point Agent::WriteStateWhenDue() {
  if (!stateWriter) return std::chrono::steady_clock::time_point::max();
  const auto now = std::chrono::steady_clock::now();
  if (now < stateDue) return stateDue;
  stateWriter->Write();
  // On the grid of the start; a write that took longer than an interval (a
  // stalled disk) skips the turns it missed instead of writing back to back.
  do stateDue += stateEvery;
  while (stateDue <= now);
  return stateDue;
}

}  // namespace

int RunAgent(int argc, char** argv) {
  // A reader of standard error that goes away must not take the agent with it:
  // a failed write of a log line is dropped.
  signal(SIGPIPE, SIG_IGN);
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
  if (std::string line = ignoredArgumentsLine(cl); !line.empty()) LogLine(line);

  // SIGHUP asks for a reload; it is blocked from here on, so that it can no
  // longer end the process, and taken by the watcher below.
  blockReloadSignal();

  // The configuration file over the defaults; one that cannot be read or
  // decoded ends the process. The command line overrides the file. Paths are
  // made absolute once, so the collector identifier names the same files
  // however they were written; from here on the configuration is final, and
  // the components receive its clamped values.
  raiseFileLimit();
  std::vector<std::string> notes;
  auto [cfg, err] = formConfig(cl, &notes);
  // -check writes for a person; a run writes as log_format asks from its first line.
  if (err.ok() && !cl.Check) SetLogStyle(cfg.LogFormat == "json" ? LogStyle::kJSON : LogStyle::kText);
  for (const auto& n : notes) LogLine(n);
  // -check lists an unusable token file or TLS file among the problems, after
  // the configuration it prints; a start refuses it.
  if (err.ok() && cl.Check) return RunCheck(cfg, notes);
  if (err.ok()) {
    std::string token;
    err = dashboardToken(cfg, token);
  }
  if (err.ok()) err = checkDeliveryFiles(pipelineOptions(cfg, "").Delivery);
  if (!err.ok()) {
    LogLine(Format("config load error: {}", err));
    return 1;
  }

  // With no logs the agent still runs (dashboard, empty batches) and says how
  // to name some.
  if (cfg.Logs.empty()) {
    LogLine("no logs configured. Use -logs or config.json (field: logs).");
    LogLine("example: -logs \"./examples/app.log\"");
  }

  // The root token, stopped by SIGINT or SIGTERM or by the dashboard failing.
  // The signals are blocked before any other thread exists, so that only this
  // thread takes them, in one wait that needs neither a descriptor nor a
  // thread: the process at rest keeps no thread for them.
  std::stop_source root;
  blockStopSignals();
  SignalWait signals(root.get_token());

  // One agent per state file: a second one on the same file refuses to start.
  // A lock that cannot be made (a directory that is not writable) is said
  // once; the state file's own writes then say the rest.
  StateLock stateLock;
  if (!cfg.StateFile.empty()) {
    std::string reason;
    switch (stateLock.Take(cfg.StateFile, reason)) {
      case StateLock::Outcome::kHeld: break;
      case StateLock::Outcome::kBusy:
        LogLine(Format("state_file {} is in use: {}; not starting", cfg.StateFile, reason));
        return 1;
      case StateLock::Outcome::kUnavailable:
        LogLine(Format("state_file {}: cannot lock it: {}; starting without the lock",
                       cfg.StateFile, reason));
        break;
    }
  }

  LogStartLine(cfg, cl.Values.ConfigPath);
  Agent agent(cfg, root, signals);
  agent.Start();

  // Waits for the next reload request, writing the state file whenever it is
  // due meanwhile; false once the root token is stopped.
  auto nextReload = [&] {
    for (;;) {
      const SignalEvent e = signals.Next(agent.WriteStateWhenDue());
      if (e == SignalEvent::kTimeout) continue;
      if (e == SignalEvent::kStop) agent.StopBySignal();
      return e == SignalEvent::kReload;
    }
  };

  // Runs until the root token is stopped. A SIGHUP meanwhile reloads the
  // configuration file on this thread.
  while (nextReload()) {
    if (cl.Values.ConfigPath.empty()) {
      LogLine("SIGHUP ignored: no configuration file to reload (started without -config)");
      continue;
    }
    std::vector<std::string> reloadNotes;
    auto [next, rerr] = formConfig(cl, &reloadNotes);
    for (const auto& n : reloadNotes) LogLine(n);
    const LogStyle style = next.LogFormat == "json" ? LogStyle::kJSON : LogStyle::kText;
    if (rerr.ok()) rerr = agent.Reload(std::move(next));
    agent.NoteReload(rerr.ok());
    if (rerr.ok()) {
      SetLogStyle(style);
      LogLine("reloaded configuration from " + cl.Values.ConfigPath);
    } else {
      LogLine(Format("reload failed: {}", rerr));
    }
  }

  // A second stop signal during the stop ends the process from its handler.
  agent.Stop();
  LogLine("stopped");
  return agent.Failed() ? 1 : 0;
}

}  // namespace quellan
