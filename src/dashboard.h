// The local dashboard: its router, its page and the HTTP server that serves them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "config.h"
#include "metrics.h"
#include "status.h"

namespace quellan {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using DashboardHandler = std::function<HttpResponse(const HttpRequest&)>;

// The host-name lookup made on every data request; empty text on failure.
using HostnameLookup = std::function<std::string()>;
std::string lookupHostname();

// The router with its four routes. `cfg` is a copy; only its Endpoint and how
// many Logs it names are read.
DashboardHandler NewDashboardHandler(std::shared_ptr<Metrics> m, Config cfg,
                                     std::string collectorID,
                                     HostnameLookup hostname = lookupHostname);

// The page for `collectorID`, and the escaping that makes it safe to embed.
std::string dashboardHTML(std::string_view collectorID);
std::string htmlEscape(std::string_view s);

// "http://" + host (the loopback name when empty) + ":" + port when there is one.
std::string dashboardURL(std::string_view addr);

// HTTP/1.1 server for the dashboard on Boost.Beast.
class DashboardServer {
 public:
  DashboardServer(std::string addr, DashboardHandler handler,
                  std::chrono::nanoseconds readHeaderTimeout);
  ~DashboardServer();
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  // Listens and serves until Shutdown. Returns an ok Status after Shutdown
  // ("closed") and the error otherwise (address in use, malformed, ...).
  // Returns at once with ok when Shutdown came first.
  Status ListenAndServe();

  // Stops accepting, closes idle connections, lets active requests finish until
  // `deadline`, then closes the rest. Returns once no connection is left or the
  // deadline has passed. Safe to call from another thread, also before
  // ListenAndServe has started (which then returns at once).
  void Shutdown(std::chrono::steady_clock::time_point deadline);

  // The port bound once listening (useful with port 0 in tests); 0 before.
  unsigned short BoundPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace quellan
