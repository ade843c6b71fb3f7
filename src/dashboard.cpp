// PLACEHOLDER until the dashboard lands.
#include "dashboard.h"
#include <condition_variable>
#include <mutex>
namespace quellan {
std::string lookupHostname() { return {}; }
DashboardHandler NewDashboardHandler(std::shared_ptr<Metrics>, Config, std::string, HostnameLookup) {
  return [](const HttpRequest&) { return HttpResponse{}; };
}
std::string dashboardURL(std::string_view addr) { return "http://localhost" + std::string(addr); }
struct DashboardServer::Impl { std::mutex mu; std::condition_variable cv; bool down = false; };
DashboardServer::DashboardServer(std::string, DashboardHandler, std::chrono::nanoseconds) : impl(new Impl) {}
DashboardServer::~DashboardServer() = default;
Status DashboardServer::ListenAndServe() {
  std::unique_lock l(impl->mu); impl->cv.wait(l, [&] { return impl->down; }); return {};
}
void DashboardServer::Shutdown(std::chrono::steady_clock::time_point) {
  { std::lock_guard l(impl->mu); impl->down = true; } impl->cv.notify_all();
}
unsigned short DashboardServer::BoundPort() const { return 0; }
}  // namespace quellan
