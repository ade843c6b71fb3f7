// -check: the effective configuration and its problems.
#include "agent/config_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "serve/dashboard.h"
#include "serve/http_server.h"
#include "classify/line_rules.h"
#include "base/log.h"
#include "agent/pipeline_options.h"
#include "deliver/secret_file.h"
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

}  // namespace

// Found under the directory of the pattern's part before the first wildcard
// (at most 100,000 directory entries looked at).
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

namespace {

// The parts of an "scheme://[user[:password]@]host[:port]/path" URL that a
// connection needs; each empty when the text has none.
struct EndpointParts {
  std::string scheme;  // lower case
  std::string host;
  std::string port;  // as written, or the scheme's own
};

EndpointParts endpointParts(std::string_view url) {
  EndpointParts e;
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return e;
  for (char c : url.substr(0, scheme)) {
    e.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view after;
  if (!rest.empty() && rest[0] == '[') {
    size_t end = rest.find(']');
    e.host = std::string(rest.substr(1, end == std::string_view::npos ? end : end - 1));
    if (end != std::string_view::npos) after = rest.substr(end + 1);
  } else {
    size_t colon = rest.find(':');
    e.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) after = rest.substr(colon);
  }
  if (after.size() > 1 && after[0] == ':') e.port = std::string(after.substr(1));
  if (e.port.empty()) e.port = e.scheme == "https" ? "443" : "80";
  return e;
}

std::string gaiReason(int rc) {
  if (rc == EAI_SYSTEM) return std::strerror(errno);
  return gai_strerror(rc);
}

// The address `name` has in the hosts-style file `path` ("address name
// [alias...]" a line, "#" starts a comment); empty when it has none.
std::string lookUpInHostsFile(const std::string& path, const std::string& name) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string addr, n;
    if (!(words >> addr)) continue;
    while (words >> n) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return addr;
    }
  }
  return "";
}

// Resolves `host` for a stream connection to `port`. With
// QUELLAN_CHECK_HOSTS_FILE set, names come from that file alone and nothing is
// asked of the system's resolver, so that tests never look a name up off the
// machine. "" on success, the reason otherwise.
std::string resolveEndpoint(const std::string& host, const std::string& port, addrinfo** res) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  std::string name = host;
  if (const char* hosts = std::getenv("QUELLAN_CHECK_HOSTS_FILE"); hosts && *hosts) {
    in6_addr buf{};
    const bool numeric = inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
                         inet_pton(AF_INET6, host.c_str(), &buf) == 1;
    if (!numeric) {
      name = lookUpInHostsFile(hosts, host);
      if (name.empty()) return gai_strerror(EAI_NONAME);
    }
    hints.ai_flags = AI_NUMERICHOST;
  }
  int rc = getaddrinfo(name.c_str(), port.c_str(), &hints, res);
  return rc == 0 ? "" : gaiReason(rc);
}

// Whether something accepts a TCP connection at `ai` within `timeout`; the
// connection is closed at once, nothing is sent. "" when it does.
std::string connectProblem(const addrinfo* ai, std::chrono::milliseconds timeout) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return std::strerror(errno);
  std::string why;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      why = std::strerror(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (n == 0) {
        why = "no answer within " + std::to_string(timeout.count()) + " ms";
      } else if (n < 0) {
        why = std::strerror(errno);
      } else {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) why = std::strerror(err);
      }
    }
  }
  ::close(fd);
  return why;
}

// The endpoint's problem, or "": a URL the shipper cannot post to, a host that
// does not resolve, or an address where nothing accepts a connection.
std::string endpointProblemText(const Config& cfg) {
  const std::string shown = displayEndpoint(cfg.Endpoint);
  const EndpointParts e = endpointParts(cfg.Endpoint);
  if (cfg.Endpoint.find("://") == std::string::npos) {
    return "endpoint " + shown + ": no scheme: write it as \"http://" + shown + "\"";
  }
  if (e.scheme != "http" && e.scheme != "https") {
    return "endpoint " + shown + ": scheme \"" + e.scheme +
           "\" is not posted to: use http:// or https://";
  }
  if (e.host.empty()) return "endpoint " + shown + ": no host: name the collector's host";
  addrinfo* res = nullptr;
  if (std::string why = resolveEndpoint(e.host, e.port, &res); !why.empty()) {
    return "endpoint host " + e.host + " does not resolve: " + why +
           ": correct \"endpoint\" or the host's name service";
  }
  // Short, and never longer than a post would wait.
  const auto timeout = std::min<std::chrono::milliseconds>(
      std::chrono::milliseconds(2000),
      std::chrono::duration_cast<std::chrono::milliseconds>(handOver(cfg).HTTPTimeout));
  std::string why;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    why = connectProblem(ai, timeout);
    if (why.empty()) break;
  }
  freeaddrinfo(res);
  if (why.empty()) return "";
  return "endpoint " + shown + ": nothing accepts a connection at " + e.host + ":" + e.port +
         " (" + why + "): start the collector there or correct \"endpoint\"";
}

// A file the shipper reads, by the key that names it: "" when it can be read.
std::string deliveryFileProblem(const std::string& key, const std::string& path) {
  if (path.empty()) return "";
  auto unreadable = [&](int e) {
    return key + " " + path + ": cannot be read: " + std::strerror(e) +
           ": create it or correct \"" + key + "\"";
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unreadable(errno);
  if (S_ISDIR(st.st_mode)) return key + " " + path + ": is a directory: name a file";
  // Non-blocking: a FIFO in its place would hold -check as it would the shipper.
  if (!S_ISREG(st.st_mode)) return key + " " + path + ": not a regular file";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return unreadable(errno);
  ::close(fd);
  return "";
}

// The key a "config: unknown key" note names, and the key it suggests; false
// for any other note.
bool unknownKeyNote(const std::string& note, std::string& key, std::string& near) {
  static constexpr std::string_view kHead = "config: unknown key ";
  if (note.rfind(kHead, 0) != 0) return false;
  size_t end = note.find(" ignored", kHead.size());
  if (end == std::string::npos) return false;
  key = note.substr(kHead.size(), end - kHead.size());
  near.clear();
  static constexpr std::string_view kMean = "(did you mean \"";
  if (size_t m = note.find(kMean, end); m != std::string::npos) {
    size_t from = m + kMean.size();
    near = note.substr(from, note.rfind("\"?)") - from);
  }
  return true;
}

}  // namespace

std::vector<std::string> clampNotes(const Config& cfg) {
  const Handover h = handOver(cfg);
  std::vector<std::string> out;
  auto note = [&](const char* key, int64_t given, int64_t taken) {
    if (given != taken) {
      out.push_back(std::string(key) + " " + std::to_string(given) + " is taken as " +
                    std::to_string(taken) + " (the least it can be)");
    }
  };
  using std::chrono::duration_cast;
  using ms = std::chrono::milliseconds;
  note("poll_interval_ms", cfg.PollIntervalMs, duration_cast<ms>(h.PollInterval).count());
  note("line_queue_size", cfg.LineQueueSize, static_cast<int64_t>(h.LineQueueCapacity));
  note("batch_interval_sec", cfg.BatchIntervalSec,
       duration_cast<std::chrono::seconds>(h.Every).count());
  note("batch_queue_size", cfg.BatchQueueSize, static_cast<int64_t>(h.BatchQueueCapacity));
  note("http_timeout_ms", cfg.HTTPTimeoutMs, duration_cast<ms>(h.HTTPTimeout).count());
  note("retry_max", cfg.RetryMax, h.RetryMax);
  note("retry_base_ms", cfg.RetryBaseMs, duration_cast<ms>(h.RetryBase).count());
  note("retry_max_ms", cfg.RetryMaxMs, duration_cast<ms>(h.RetryCap).count());
  note("dashboard_max_connections", cfg.DashboardMaxConnections,
       static_cast<int64_t>(h.DashboardMaxConnections));
  return out;
}

std::vector<std::string> noteProblems(const std::vector<std::string>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) {
    std::string key, near;
    if (!unknownKeyNote(n, key, near)) continue;
    out.push_back("key " + key + " is not a setting and is ignored: " +
                  (near.empty() ? std::string("remove it or correct its name")
                                : "rename it to \"" + near + "\" or remove it"));
  }
  return out;
}

std::vector<std::string> checkProblems(const Config& cfg) {
  std::vector<std::string> out;
  if (cfg.Logs.empty()) out.push_back("no log paths configured: nothing will be counted");
  for (const auto& path : cfg.Logs) {
    if (isPattern(path)) {
      const std::vector<std::string> matches = matchesNow(cfg, path);
      if (matches.empty()) out.push_back("log pattern " + path + " matches no file");
      // A match the agent could not open would be listed as "error" once it runs.
      for (const auto& m : matches) {
        int fd = ::open(m.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
          out.push_back("log pattern " + path + ": " + m + " cannot be read: " + std::strerror(errno));
          continue;
        }
        ::close(fd);
      }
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
      out.push_back("dashboard_addr " + cfg.DashboardAddr + " cannot be bound: " + st.message() +
                    dashboardAddrHint(cfg.DashboardAddr));
    }
  }

  // A blank endpoint is a setting of its own: batches are counted as sent and
  // posted nowhere.
  bool fileProblem = false;
  if (!stringsEmpty(cfg.Endpoint)) {
    if (std::string p = endpointProblemText(cfg); !p.empty()) out.push_back(std::move(p));
    for (const auto& [key, path] : {std::pair<std::string, std::string>{"ca_file", cfg.CAFile},
                                    {"client_cert_file", cfg.ClientCertFile},
                                    {"client_key_file", cfg.ClientKeyFile}}) {
      if (std::string p = deliveryFileProblem(key, path); !p.empty()) {
        out.push_back(std::move(p));
        fileProblem = true;
      }
    }
    // Read as the shipper reads them before each post.
    for (const auto& [key, path] :
         {std::pair<std::string, std::string>{"bearer_token_file", cfg.BearerTokenFile},
          {"password_file", cfg.PasswordFile}}) {
      if (path.empty()) continue;
      SecretFile f(key, path);
      if (Status st = f.Refresh(); !st.ok()) {
        out.push_back(st.message() + ": create it or correct \"" + key + "\"");
      }
    }
  }

  // Each Remote Write target as the endpoint is checked: its url and the files it reads.
  for (size_t i = 0; i < cfg.RemoteWrite.size(); ++i) {
    const RemoteWriteTarget& t = cfg.RemoteWrite[i];
    const std::string name = RemoteWriteTargetName(i, t) + ": ";
    Config asEndpoint = cfg;
    asEndpoint.Endpoint = t.URL;
    if (std::string p = endpointProblemText(asEndpoint); !p.empty()) {
      if (size_t at = p.find("\"endpoint\""); at != std::string::npos) p.replace(at, 10, "its \"url\"");
      out.push_back(name + p);
    }
    for (const auto& [key, path] : {std::pair<std::string, std::string>{"ca_file", t.CAFile},
                                    {"client_cert_file", t.ClientCertFile},
                                    {"client_key_file", t.ClientKeyFile}}) {
      if (std::string p = deliveryFileProblem(key, path); !p.empty()) out.push_back(name + p);
    }
    for (const auto& [key, path] :
         {std::pair<std::string, std::string>{"bearer_token_file", t.BearerTokenFile},
          {"password_file", t.PasswordFile}}) {
      if (path.empty()) continue;
      SecretFile f(key, path);
      if (Status st = f.Refresh(); !st.ok()) out.push_back(name + st.message());
    }
  }

  // The key's pass phrase, once its files are there to be read.
  if (Status st = checkDeliveryFiles(pipelineOptions(cfg, "").Delivery);
      !fileProblem && !st.ok()) {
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
  // Each entry's labels, when some entry has any: the sources its files count toward.
  if (!cfg.LogLabels.empty()) {
    ordered_json labels = ordered_json::array();
    for (size_t i = 0; i < cfg.Logs.size(); ++i) {
      ordered_json one = ordered_json::object();
      if (i < cfg.LogLabels.size()) {
        for (const auto& [n, v] : cfg.LogLabels[i]) one[n] = v;
      }
      labels.push_back({{"path", cfg.Logs[i]}, {"labels", one}});
    }
    j["log_labels"] = labels;
  }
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
  // Shown only when set, masked as the endpoint and its delivery keys are.
  if (!cfg.RemoteWrite.empty()) {
    ordered_json targets = ordered_json::array();
    for (const auto& t : cfg.RemoteWrite) {
      ordered_json o;
      o["url"] = displayEndpoint(t.URL);
      ordered_json labels = ordered_json::object();
      for (const auto& [name, value] : t.Labels) labels[name] = value;
      o["labels"] = labels;
      o["interval_sec"] = RemoteWriteIntervalSec(t, cfg.BatchIntervalSec);
      o["bearer_token_file"] = shownPath(t.BearerTokenFile);
      o["password_file"] = shownPath(t.PasswordFile);
      o["ca_file"] = shownPath(t.CAFile);
      o["client_cert_file"] = shownPath(t.ClientCertFile);
      o["client_key_file"] = shownPath(t.ClientKeyFile);
      o["tls_server_name"] = t.TLSServerName;
      ordered_json rwHeaders = ordered_json::object();
      for (const auto& [name, value] : t.Headers) rwHeaders[name] = value.empty() ? "" : "***";
      o["headers"] = rwHeaders;
      o["queue_max_requests"] = t.QueueMaxRequests;
      targets.push_back(std::move(o));
    }
    j["remote_write"] = targets;
  }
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
  const std::vector<std::string> clamped = clampNotes(cfg);
  for (const auto& c : clamped) LogLine("check: note: " + c);
  std::vector<std::string> problems = noteProblems(notes);
  for (auto& p : checkProblems(cfg)) problems.push_back(std::move(p));
  for (const auto& p : problems) LogLine("check: " + p);
  if (problems.empty()) {
    LogLine(notes.empty() && clamped.empty() ? "check: no problems found"
                                             : "check: no problems found (see the notes above)");
    return 0;
  }
  LogLine("check: " + std::to_string(problems.size()) +
          (problems.size() == 1 ? " problem found" : " problems found"));
  return 1;
}

}  // namespace quellan
