// -check: the effective configuration and its problems.
#include "agent/config_check.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "serve/dashboard.h"
#include "serve/http_server.h"
#include "classify/line_rules.h"
#include "base/log.h"
#include "agent/pipeline_options.h"
#include "deliver/shipper.h"
#include "reader/reader.h"

namespace quellan {

namespace {

// Whether `path` is left out by one of the exclude patterns; a pattern without
// a "/" is matched against the file name alone.
bool excluded(const Config& cfg, const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  for (const auto& x : cfg.Exclude) {
    if (matchPath(x, x.find('/') == std::string::npos ? name : path)) return true;
  }
  return false;
}

// The files a log entry names at this moment: the path itself when it is
// there, or the regular files a pattern matches, found under the directory of
// its part before the first wildcard (at most 100,000 directory entries looked at).
std::vector<std::string> matchesNow(const Config& cfg, const std::string& entry) {
  std::vector<std::string> out;
  if (!isPattern(entry)) {
    struct stat st {};
    if (stat(entry.c_str(), &st) == 0) out.push_back(entry);
    return out;
  }
  size_t wild = entry.find_first_of("*?[");
  std::string root = entry.substr(0, entry.rfind('/', wild) + 1);
  if (root.empty()) root = "/";
  std::error_code ec;
  size_t seen = 0;
  std::filesystem::recursive_directory_iterator it(
      root, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (++seen > 100000) break;
    const std::string p = it->path().string();
    if (!it->is_regular_file(ec)) continue;
    if (matchPath(entry, p) && !excluded(cfg, p)) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The host of an "scheme://[user[:password]@]host[:port]/path" URL; empty when
// there is none.
std::string endpointHost(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') {
    size_t end = rest.find(']');
    return std::string(rest.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::string gaiReason(int rc) {
  if (rc == EAI_SYSTEM) return std::strerror(errno);
  return gai_strerror(rc);
}

}  // namespace

std::vector<std::string> checkProblems(const Config& cfg) {
  std::vector<std::string> out;
  if (cfg.Logs.empty()) out.push_back("no log paths configured: nothing will be counted");
  for (const auto& path : cfg.Logs) {
    if (isPattern(path)) {
      if (matchesNow(cfg, path).empty()) out.push_back("log pattern " + path + " matches no file");
      continue;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      out.push_back("log path " + path + ": " + std::strerror(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      out.push_back("log path " + path + ": is a directory");
      continue;
    }
    // The reader takes regular files only: a FIFO or a device is refused at start.
    if (!S_ISREG(st.st_mode)) {
      out.push_back("log path " + path + ": not a regular file");
      continue;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      out.push_back("log path " + path + ": cannot be read: " + std::strerror(errno));
      continue;
    }
    ::close(fd);
  }

  {
    HttpServer probe(cfg.DashboardAddr, [](const HttpRequest&) { return HttpResponse{}; });
    if (Status st = probe.Listen(); !st.ok()) {
      out.push_back("dashboard_addr " + cfg.DashboardAddr + " cannot be bound: " + st.message());
    }
  }

  // A blank endpoint is a setting of its own: batches are counted as sent and
  // posted nowhere.
  const bool blank = cfg.Endpoint.find_first_not_of(" \t\r\n") == std::string::npos;
  const std::string host = endpointHost(cfg.Endpoint);
  if (blank) {
    // nothing to reach
  } else if (host.empty()) {
    out.push_back("endpoint " + displayEndpoint(cfg.Endpoint) + ": no host");
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      out.push_back("endpoint host " + host + " does not resolve: " + gaiReason(rc));
    } else {
      freeaddrinfo(res);
    }
  }

  if (Status st = checkDeliveryFiles(pipelineOptions(cfg, "").Delivery); !st.ok()) {
    out.push_back(st.message());
  }
  if (!cfg.DashboardTokenFile.empty()) {
    std::string token;
    if (Status st = readTokenFile(cfg.DashboardTokenFile, token); !st.ok()) {
      out.push_back(st.message());
    }
  }
  return out;
}

// A file the agent opens, as it opens it: relative to the working directory.
std::string shownPath(const std::string& p) {
  if (p.empty()) return p;
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs.lexically_normal().string();
}

std::string effectiveConfigJSON(const Config& cfg) {
  const Handover h = handOver(cfg);
  using nlohmann::ordered_json;
  ordered_json j;
  j["logs"] = cfg.Logs;
  ordered_json matches = ordered_json::object();
  for (const auto& entry : cfg.Logs) matches[entry] = matchesNow(cfg, entry);
  j["log_matches"] = matches;
  j["exclude"] = cfg.Exclude;
  j["max_files"] = cfg.MaxFiles <= 0 ? 4096 : cfg.MaxFiles;
  j["endpoint"] = displayEndpoint(cfg.Endpoint);
  j["dashboard_addr"] = cfg.DashboardAddr;
  j["start_at_end"] = cfg.StartAtEnd;
  j["poll_interval_ms"] = h.PollInterval.count() / 1'000'000;
  j["line_queue_size"] = h.LineQueueCapacity;
  j["batch_interval_sec"] = h.Every.count() / 1'000'000'000;
  j["batch_queue_size"] = h.BatchQueueCapacity;
  j["http_timeout_ms"] = h.HTTPTimeout.count() / 1'000'000;
  j["retry_max"] = h.RetryMax;
  j["retry_base_ms"] = h.RetryBase.count() / 1'000'000;
  j["retry_max_ms"] = h.RetryCap.count() / 1'000'000;
  j["dashboard_max_connections"] = h.DashboardMaxConnections;
  // Files are paths, shown; what is in them never is.
  j["dashboard_token_file"] = shownPath(cfg.DashboardTokenFile);
  j["state_file"] = cfg.StateFile;
  j["backpressure"] = cfg.Backpressure;
  j["ca_file"] = shownPath(cfg.CAFile);
  j["client_cert_file"] = shownPath(cfg.ClientCertFile);
  j["client_key_file"] = shownPath(cfg.ClientKeyFile);
  j["client_key_password_file"] = shownPath(cfg.ClientKeyPasswordFile);
  j["tls_server_name"] = cfg.TLSServerName;
  // Header values may be credentials of their own: only the names are shown.
  ordered_json headers = ordered_json::object();
  for (const auto& [name, value] : cfg.Headers) headers[name] = value.empty() ? "" : "***";
  j["headers"] = headers;
  j["bearer_token_file"] = shownPath(cfg.BearerTokenFile);
  j["password_file"] = shownPath(cfg.PasswordFile);
  j["gzip"] = cfg.Gzip;
  j["retry_jitter"] = cfg.RetryJitter;
  // The classification rules as the classifier applies them: the level words
  // with the aliases merged in, the keyword list, the status rule and, under
  // json_lines, the members read.
  if (auto [rules, st] = NewLineRules(cfg.Rules); rules) {
    j["classification"] = ordered_json::parse(rules->JSON());
  }
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

int RunCheck(const Config& cfg, const std::vector<std::string>& notes) {
  const std::string doc = effectiveConfigJSON(cfg);
  std::fwrite(doc.data(), 1, doc.size(), stdout);
  std::fflush(stdout);
  std::vector<std::string> problems = checkProblems(cfg);
  for (const auto& p : problems) LogLine("check: " + p);
  if (problems.empty()) {
    LogLine(notes.empty() ? "check: no problems found"
                          : "check: no problems found (see the notes above)");
    return 0;
  }
  LogLine("check: " + std::to_string(problems.size()) +
          (problems.size() == 1 ? " problem found" : " problems found"));
  return 1;
}

}  // namespace quellan
