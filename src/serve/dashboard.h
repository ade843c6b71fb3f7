// The local dashboard: its router, its page, its token file, and the HTTP
// server set up to serve them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "serve/http_server.h"
#include "pipeline/families.h"
#include "pipeline/line_queue.h"
#include "pipeline/metrics.h"
#include "pipeline/line_queue.h"
#include "base/status.h"
#include "reader/reader.h"

namespace quellan {

using DashboardHandler = HttpHandler;

// The host-name lookup made on every data request; empty text on failure.
using HostnameLookup = std::function<std::string()>;
std::string lookupHostname();

// What the dashboard shows of the configuration, and nothing more: no
// credential or header value ever reaches it.
struct DashboardOptions {
  std::string Endpoint;   // as people may see it: without its password (displayEndpoint)
  uint64_t LogFiles = 0;  // how many entries "logs" names; the page's empty state reads it
  int64_t BatchIntervalSec = 0;  // the page's "late" delivery reads it; 0: not known
  bool FileMetrics = false;  // "/metrics" carries per-file series ("file_metrics")
  // The Remote Write targets' families, after the others on "/metrics"; empty: none.
  std::function<std::vector<Family>()> RemoteWriteFamilies;
  // The targets' figures for "/api/metrics" and the page; empty: no member.
  std::function<std::vector<Snapshot::RemoteWriteView>()> RemoteWriteTargets;
};

// What the running agent tells its page beyond the registry: its version, when
// it started and was last reloaded, and the fill of the running pipeline's two
// queues. The agent points it at each pipeline's queues once they exist and
// away before they go. Safe for use from any thread.
class AgentStatus {
 public:
  explicit AgentStatus(std::string version);
  void WatchQueues(const LineQueue* lines, const BoundedQueue<BatchPayload>* batches);
  // Stops watching `lines` and its batch queue, when they are the ones watched.
  void ForgetQueues(const LineQueue* lines);
  void Reloaded();
  Snapshot::AgentView View() const;

 private:
  mutable std::mutex mu;
  Snapshot::AgentView view;                            // guarded by mu; lengths read at View
  const LineQueue* lines = nullptr;                    // guarded by mu
  const BoundedQueue<BatchPayload>* batches = nullptr;  // guarded by mu
};

// The build quellan_build_info names on "/metrics".
struct BuildLabels {
  std::string Version;
  std::string Commit;
};

// Every quellan_ family that "/metrics" shows, from a snapshot taken with every
// keyword listed, the reader's files (null: no file families) and the agent's
// status (null: no line queue families). The Remote Write targets send the same.
std::vector<Family> ExportedFamilies(const Snapshot& s, const std::vector<FileStatus>* files,
                                     bool fileMetrics, const AgentStatus* status,
                                     const BuildLabels& build,
                                     const std::function<std::vector<Family>()>& remoteWrite);

// The router with its routes. With `files`, "/api/files" lists the reader's
// files and "/metrics" ends today's lines with their two counts; without,
// "/api/files" is an empty array. With `status`, "/api/metrics" carries the
// agent's members after "log_files" (EncodeSnapshotDocument). "/metrics" then
// carries the quellan_ families (families.h): the file families only with
// `files`, the line queue's only with `status`.
DashboardHandler NewDashboardHandler(std::shared_ptr<Metrics> m, DashboardOptions options,
                                     std::string collectorID,
                                     HostnameLookup hostname = lookupHostname,
                                     std::shared_ptr<const FileTable> files = nullptr,
                                     std::shared_ptr<const AgentStatus> status = nullptr,
                                     BuildLabels build = {});

// The page for `collectorID`, and the escaping that makes it safe to embed.
std::string dashboardHTML(std::string_view collectorID);
std::string htmlEscape(std::string_view s);

// "http://" + host (the loopback name when empty) + ":" + port when there is one.
// A service name ("http") is written as its number, and a port of 0 or an
// empty port as `boundPort` once the server has bound one.
std::string dashboardURL(std::string_view addr, unsigned short boundPort = 0);

// Whether the start line of `addr` must wait for the bound port (port 0 or empty).
bool dashboardPortIsChosenAtBind(std::string_view addr);

// What a bound server really listens on, for the line after the bind:
// "listening on *:8080 (all interfaces)", "listening on 127.0.0.1:8080".
std::string listeningText(std::string_view boundHost, unsigned short port);

// For an address that is a bare port number ("8080"), the address meant:
// "; did you mean \":8080\"?"; empty otherwise.
std::string dashboardAddrHint(std::string_view addr);

// Wraps `inner` so that every route but the page and "/metrics" (that is,
// everything under "/api/") requires "Authorization: Bearer <token>"; others
// get 401. The comparison takes the same time whatever the presented token.
DashboardHandler RequireBearerToken(DashboardHandler inner, std::string token);

// Reads the dashboard's bearer token from `path` (surrounding white space
// removed); an unreadable or empty file is an error that names the path.
Status readTokenFile(const std::string& path, std::string& token);

// How many connections the dashboard refused at its limit, shown on "/metrics"
// as "dashboard_connections_refused_total" once there is one.
using RefusedCount = std::shared_ptr<std::atomic<uint64_t>>;

// `inner` with "dashboard_connections_refused_total" added to the text exposition.
DashboardHandler WithRefusedCount(DashboardHandler inner, RefusedCount refused);

// The limits the dashboard is served with: the header deadline, a kept-alive
// connection closed after 60 s idle; headers and bodies up to 1 MiB.
HttpLimits dashboardLimits(std::chrono::nanoseconds readHeaderTimeout);

inline constexpr std::chrono::seconds kDashboardIdleTimeout{60};

// The dashboard's HTTP server: ListenAndServe returns an ok Status after
// Shutdown and the error otherwise (address in use, malformed, ...).
class DashboardServer : public HttpServer {
 public:
  DashboardServer(std::string addr, DashboardHandler handler,
                  std::chrono::nanoseconds readHeaderTimeout);
  // At most `maxConnections` at once; each refused one is added to `refused`.
  DashboardServer(std::string addr, DashboardHandler handler,
                  std::chrono::nanoseconds readHeaderTimeout, size_t maxConnections,
                  RefusedCount refused);
  // HttpServer::Listen, its error followed by dashboardAddrHint.
  Status Listen();

 private:
  std::string addr;
};

}  // namespace quellan
