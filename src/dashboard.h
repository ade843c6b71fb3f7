// The local dashboard: its router, its page, and the HTTP server set up to serve them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config.h"
#include "http_server.h"
#include "metrics.h"
#include "status.h"
#include "tailer.h"

namespace quellan {

using DashboardHandler = HttpHandler;

// The host-name lookup made on every data request; empty text on failure.
using HostnameLookup = std::function<std::string()>;
std::string lookupHostname();

// The router with its routes. `cfg` is a copy; only its Endpoint and how many
// Logs it names are read. With `files`, "/api/files" lists the reader's files
// and "/metrics" ends with their two counts; without, "/api/files" is an empty array.
DashboardHandler NewDashboardHandler(std::shared_ptr<Metrics> m, Config cfg,
                                     std::string collectorID,
                                     HostnameLookup hostname = lookupHostname,
                                     std::shared_ptr<const FileTable> files = nullptr);

// The page for `collectorID`, and the escaping that makes it safe to embed.
std::string dashboardHTML(std::string_view collectorID);
std::string htmlEscape(std::string_view s);

// "http://" + host (the loopback name when empty) + ":" + port when there is one.
std::string dashboardURL(std::string_view addr);

// The limits the dashboard is served with: the header deadline and nothing
// else in time; headers and bodies up to 1 MiB.
HttpLimits dashboardLimits(std::chrono::nanoseconds readHeaderTimeout);

// The dashboard's HTTP server: ListenAndServe returns an ok Status after
// Shutdown and the error otherwise (address in use, malformed, ...).
class DashboardServer : public HttpServer {
 public:
  DashboardServer(std::string addr, DashboardHandler handler,
                  std::chrono::nanoseconds readHeaderTimeout);
};

}  // namespace quellan
