// The local dashboard: the router with its four routes and the embedded page.
#include "serve/dashboard.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <utility>

#include "base/os.h"
#include "base/text.h"
#include "config/config.h"
#include "config/paths.h"
#include "pipeline/documents.h"

namespace quellan {

// Builds the dashboard as request-to-response functions that can be stacked: NewDashboardHandler
// makes the router, while RequireBearerToken and WithRefusedCount take a handler and return one
// that calls it. parseTarget decodes a request target and routerCleanPath normalises it; an
// unclean path is redirected, and a clean one selects a JSON document, the text exposition or the
// page. AgentStatus carries live figures to the router under a mutex and holds plain pointers to
// queues, which must be forgotten before those queues are destroyed. The remaining functions turn
// a listen address into start-up texts and set the limits DashboardServer runs with.
extern const char kDashboardPage[];
extern const std::size_t kDashboardPageSize;

namespace {

namespace http = boost::beast::http;

// dashboardHTML replaces the first occurrence of this text in the page, so it must match the
// marker in the embedded page byte for byte.
constexpr std::string_view kIDMarker = "<!--COLLECTOR_ID-->";
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
constexpr std::string_view kJSONType = "application/json; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
// How long "/api/files" waits for the reader to publish what it has read so
// far; past it, the table as last published is served. A table asked for less
// than kFilesFreshFor ago is served as it is, so that a flood of requests
// wakes the reader at most 50 times a second. "/metrics", which scrapers and
// load tests ask thousands of times a second, serves the table as published.
constexpr std::chrono::milliseconds kFreshFilesWait{150};
constexpr std::chrono::milliseconds kFilesFreshFor{20};

// ---------------------------------------------------------------------------
// Router

// Escapes a decoded path for a Location header: unreserved characters and the
// sub-delimiters that are harmless in a path stay, everything else is %XX.
std::string escapePath(std::string_view p) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    // '?', '#' and '%' are not in the kept set. A decoded "/a?b" becomes "/a%3Fb", so the question
    // mark stays part of the path when the client follows the redirect.
    bool keep = std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) !=
                                       std::string_view::npos;
    // isalnum depends on the locale and may accept bytes above 0x7F; the range test sends those
    // through %XX as well.
    if (keep && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits come first, then the low four: a space, 0x20, is written as "%20".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The path is decoded for comparison with the routes, while the query stays raw so that a redirect
// can repeat it unchanged.
struct Target {
  std::string Path;      // decoded
  std::string RawQuery;  // as sent, without the "?"
};

// Splits a request target (origin form, absolute form or "*") into its decoded
// path and its raw query. False for a target that is none of those.
bool parseTarget(std::string_view t, Target& out) {
  std::string_view rest;
  if (!t.empty() && t[0] == '/') {
    rest = t;
  } else if (t == "*") {
    rest = t;
  } else {
    size_t colon = t.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (char c : t.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return false;
      }
    }
    std::string_view afterScheme = t.substr(colon + 3);
    size_t slash = afterScheme.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : afterScheme.substr(slash);
  }
  // The query is cut off before decoding, so an encoded "%3F" in the path is not mistaken for the
  // start of the query.
  size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  out.RawQuery = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  return percentDecode(rawPath, out.Path, BadEscape::kReject);
}

// The router's clean form of a path: rooted, no "." or ".." segments, no
// repeated slashes, a trailing slash kept.
std::string routerCleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Appended rather than `"/" + std::string(p)`, which GCC 12 at -O3 takes
  // for an overlapping copy (-Wrestrict) and so stops a Release build.
  std::string rooted;
  rooted.reserve(p.size() + 1);
  if (p[0] != '/') rooted.push_back('/');
  rooted.append(p);
  std::string np = cleanPath(rooted);
  // Restores the trailing slash after cleaning, as in "/a//b/" giving "/a/b/". The test against
  // "/" keeps the root from becoming "//".
  if (rooted.back() == '/' && np != "/") np.push_back('/');
  return np;
}

// GET gets a content type and a short body with a link, HEAD the content type without the body,
// and other methods just the Location.
HttpResponse redirectResponse(const HttpRequest& req, const std::string& location) {
  HttpResponse res{http::status::moved_permanently, 11};
  res.set(http::field::location, location);
  bool get = req.method() == http::verb::get;
  if (get || req.method() == http::verb::head)
    res.set(http::field::content_type, std::string(kHTMLType));
  // escapePath covers only the path; the raw query is appended as sent and may hold '&' or quotes,
  // so the whole location is escaped again for use inside the attribute.
  if (get) res.body() = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  return res;
}

}  // namespace

// ---------------------------------------------------------------------------
// Page and router

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input means that the '&' of an entity just written is not escaped a second
  // time: "<&" gives "&lt;&amp;". Both kinds of quote are covered, so the result also fits inside
  // a quoted attribute.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string dashboardHTML(std::string_view collectorID) {
  const std::string_view page(kDashboardPage, kDashboardPageSize);
  const size_t at = page.find(kIDMarker);
  std::string out;
  // A page without the marker is returned whole, with no ID in it.
  if (at == std::string_view::npos) return std::string(page);
  // The doubled ID length is only a guess at the room escaping needs; a longer result makes the
  // string grow.
  out.reserve(page.size() + collectorID.size() * 2);
  out.append(page.substr(0, at));
  out.append(htmlEscape(collectorID));
  out.append(page.substr(at + kIDMarker.size()));
  return out;
}

std::string lookupHostname() {
  std::string name;
  if (!osHostname(name).ok()) return {};
  return name;
}

AgentStatus::AgentStatus(std::string version) {
  view.Version = std::move(version);
  view.StartedUnix = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
}

// The queues are borrowed, not owned. They must stay alive until ForgetQueues has returned or
// another WatchQueues call has replaced them.
void AgentStatus::WatchQueues(const LineQueue* l, const BoundedQueue<BatchPayload>* b) {
  std::lock_guard lock(mu);
  lines = l;
  batches = b;
}

void AgentStatus::ForgetQueues(const LineQueue* l) {
  std::lock_guard lock(mu);
  // The line queue's address identifies the pair. If a new pipeline's queues are already being
  // watched, a late call for the old pipeline changes nothing instead of clearing the new
  // pointers.
  if (lines != l) return;
  lines = nullptr;
  batches = nullptr;
}

void AgentStatus::Reloaded() {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::lock_guard lock(mu);
  view.LastReloadUnix = now;
}

// Works on a copy of the stored view, so the queue figures are read afresh on each call and are
// not written back.
Snapshot::AgentView AgentStatus::View() const {
  std::lock_guard lock(mu);
  Snapshot::AgentView v = view;
  // The queues are read while mu is held. ForgetQueues therefore waits for a View in progress, and
  // once it returns no later View can reach the forgotten queues.
  if (lines) {
    v.LineQueueLength = lines->Size();
    v.LineQueueCapacity = lines->Capacity();
  }
  if (batches) {
    v.BatchQueueLength = batches->Size();
    v.BatchQueueCapacity = batches->Capacity();
  }
  return v;
}

std::vector<Family> ExportedFamilies(const Snapshot& s, const std::vector<FileStatus>* files,
                                     bool fileMetrics, const AgentStatus* status,
                                     const BuildLabels& build,
                                     const std::function<std::vector<Family>()>& remoteWrite) {
  FamilyInputs in;
  // The inputs point at the caller's snapshot and file list, so both must outlive the
  // CollectFamilies call.
  in.Totals = &s;
  in.Files = files;
  in.FileMetrics = fileMetrics;
  if (status) {
    const Snapshot::AgentView v = status->View();
    in.LineQueue = QueueFigures{v.LineQueueLength, v.LineQueueCapacity};
  }
  in.Version = build.Version;
  in.Commit = build.Commit;
  std::vector<Family> out = CollectFamilies(in);
  // An empty function means no targets are set up, and calling it would throw. Their families go
  // after the collected ones, moved rather than copied.
  if (remoteWrite) {
    std::vector<Family> rw = remoteWrite();
    out.insert(out.end(), std::make_move_iterator(rw.begin()), std::make_move_iterator(rw.end()));
  }
  return out;
}

// Prepares what does not change between requests once, and returns a handler that captures it. The
// larger values sit behind shared pointers to const, so copies of the handler share one page and
// one set of settings.
DashboardHandler NewDashboardHandler(std::shared_ptr<Metrics> m, DashboardOptions options,
                                     std::string collectorID, HostnameLookup hostname,
                                     std::shared_ptr<const FileTable> files,
                                     std::shared_ptr<const AgentStatus> status,
                                     BuildLabels build) {
  // Calling an empty std::function throws, so a missing lookup is replaced by one that gives an
  // empty name.
  if (!hostname) hostname = [] { return std::string(); };
  // The page has to be built before collectorID is moved into id below; afterwards the string no
  // longer reliably holds the ID.
  auto page = std::make_shared<const std::string>(dashboardHTML(collectorID));
  auto endpoint = std::make_shared<const std::string>(std::move(options.Endpoint));
  auto id = std::make_shared<const std::string>(std::move(collectorID));
  const uint64_t logFiles = options.LogFiles;
  const int64_t batchIntervalSec = options.BatchIntervalSec;
  const bool fileMetrics = options.FileMetrics;
  auto buildLabels = std::make_shared<const BuildLabels>(std::move(build));
  auto remoteWrite = std::make_shared<const std::function<std::vector<Family>()>>(
      std::move(options.RemoteWriteFamilies));
  auto remoteWriteTargets =
      std::make_shared<const std::function<std::vector<Snapshot::RemoteWriteView>()>>(
          std::move(options.RemoteWriteTargets));
  return [m = std::move(m), page, endpoint, id, logFiles, batchIntervalSec, fileMetrics,
          buildLabels, remoteWrite, remoteWriteTargets, hostname = std::move(hostname), files = std::move(files),
          status = std::move(status)](const HttpRequest& req) -> HttpResponse {
    Target t;
    if (!parseTarget(std::string_view(req.target().data(), req.target().size()), t)) {
      return statusTextResponse(http::status::bad_request);
    }
    std::string clean = routerCleanPath(t.Path);
    // Both sides are decoded, so an escape alone causes no redirect: "/api%2Fmetrics" matches
    // "/api/metrics" directly. "/api//metrics?x=1" is sent to "/api/metrics?x=1", whose path is
    // already clean, so following it does not redirect again.
    if (clean != t.Path) {
      std::string location = escapePath(clean);
      if (!t.RawQuery.empty()) location += "?" + t.RawQuery;
      return redirectResponse(req, location);
    }
    if (clean == "/api/metrics") {
      Snapshot s = m->Snapshot(*id, hostname(), *endpoint, kMaxTopErrors);
      s.LogFiles = logFiles;
      // The file table is fetched only when the snapshot has sources for its figures to go to.
      if (files && !s.Sources.empty()) FillSourceFiles(s, files->Files());
      if (status) {
        s.Agent = status->View();
        // Agent exists only after the assignment above, so the interval from the configuration
        // must be added second.
        s.Agent->BatchIntervalSec = batchIntervalSec;
      }
      // The pointer itself is always set; the dereference tests whether the function it holds can
      // be called.
      if (*remoteWriteTargets) s.RemoteWrite = (*remoteWriteTargets)();
      return plainResponse(http::status::ok, kJSONType, EncodeSnapshotDocument(s));
    }
    // Takes the same snapshot and source files as "/api/metrics", but leaves out the agent, Remote
    // Write and configured log figures.
    if (clean == "/api/preview") {
      Snapshot s = m->Snapshot(*id, hostname(), *endpoint, kMaxTopErrors);
      if (files && !s.Sources.empty()) FillSourceFiles(s, files->Files());
      return plainResponse(http::status::ok, kJSONType, JSONPreviewBatch(std::move(s)));
    }
    if (clean == "/metrics") {
      // Every keyword, for quellan_error_keywords_total; today's lines leave them out.
      const Snapshot s =
          m->Snapshot(*id, hostname(), *endpoint, std::numeric_limits<int64_t>::max());
      std::string legacy = PromText(s);
      std::vector<FileStatus> fileList;
      if (files) {
        // One publication: the counts and the files shown beside them agree.
        FileTable::Published table = files->Current();
        legacy += PromFilesText(table.Followed, table.Waiting);
        // The list is moved out of the local copy, after its two counts have been used, and must
        // live until ExportedFamilies below has read it.
        fileList = std::move(table.Files);
      }
      // Annotation runs on the older lines alone; the families are appended to its result and do
      // not pass through it.
      std::string text = AnnotateLegacyExposition(legacy);
      // A null list means there is no reader, and so no file families; an empty list means a
      // reader that currently has no files.
      AppendFamilies(text, ExportedFamilies(s, files ? &fileList : nullptr, fileMetrics,
                                            status.get(), *buildLabels, *remoteWrite));
      return plainResponse(http::status::ok, kTextType, std::move(text));
    }
    if (clean == "/api/files") {
      if (files) files->Refresh(kFreshFilesWait, kFilesFreshFor);
      return plainResponse(http::status::ok, kJSONType,
                           EncodeFilesDocument(files ? files->Files() : std::vector<FileStatus>{},
                                               m->SourceLabelList()));
    }
    // Any path not matched above gets the page with status 200, including unknown ones under
    // "/api/".
    return plainResponse(http::status::ok, kHTMLType, *page);
  };
}

namespace {
// The form of the start line for an address that splitHostPort refuses; the
// server will report the address as malformed right after it.
std::string roughURL(std::string_view addr) {
  std::string host;
  std::string port;
  // Inside brackets the colons belong to the host. "[::1" has no closing bracket and is kept
  // whole, while in "[::1]8080" the text after the bracket is dropped because no colon introduces
  // it.
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) {
      host = std::string(addr);
    } else {
      host = std::string(addr.substr(0, end + 1));
      std::string_view rest = addr.substr(end + 1);
      if (!rest.empty() && rest[0] == ':') port = std::string(rest.substr(1));
    }
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      host = std::string(addr);
    } else if (addr.substr(0, colon).find(':') != std::string_view::npos) {
      host = "[" + std::string(addr) + "]";  // a bare IPv6 address with no port
    } else {
      host = std::string(addr.substr(0, colon));
      port = std::string(addr.substr(colon + 1));
    }
  }
  if (host.empty()) host = "localhost";
  std::string url = "http://" + host;
  if (!port.empty()) url += ":" + port;
  return url;
}
}  // namespace

// splitHostPort and lookupTcpPort return an error text, empty on success. An address or port that
// fails to parse gives false, so its start line does not wait for a bind.
bool dashboardPortIsChosenAtBind(std::string_view addr) {
  if (addr.empty()) return false;  // port 80
  HostPort hp;
  if (!splitHostPort(addr, hp).empty()) return false;
  unsigned short n = 0;
  return lookupTcpPort(hp.Port, n).empty() && n == 0;
}

std::string listeningText(std::string_view boundHost, unsigned short port) {
  const std::string p = std::to_string(port);
  // An empty host binds "::" with IPv4 mapped in: every interface of both families.
  if (boundHost == "::") return "listening on *:" + p + " (all interfaces)";
  if (boundHost == "0.0.0.0") return "listening on 0.0.0.0:" + p + " (all IPv4 interfaces)";
  // The two wildcard addresses must be handled before this point, since "::" also contains a
  // colon. Other IPv6 hosts get brackets so that the port stands apart: "listening on [::1]:8080".
  if (boundHost.find(':') != std::string_view::npos) {
    return "listening on [" + std::string(boundHost) + "]:" + p;
  }
  return "listening on " + std::string(boundHost) + ":" + p;
}

std::string dashboardAddrHint(std::string_view addr) {
  // The largest port, 65535, has five digits, so longer text cannot be a bare port number.
  if (addr.empty() || addr.size() > 5) return "";
  for (char c : addr) {
    if (c < '0' || c > '9') return "";
  }
  return "; did you mean \":" + std::string(addr) + "\"?";
}

std::string dashboardURL(std::string_view addr, unsigned short boundPort) {
  if (addr.empty()) return "http://localhost";  // port 80, the scheme's own
  HostPort hp;
  if (!splitHostPort(addr, hp).empty()) return roughURL(addr);
  std::string host = hp.Host;
  if (host.empty()) host = "localhost";
  else if (hp.Bracketed || host.find(':') != std::string::npos) host = "[" + host + "]";
  unsigned short n = 0;
  // The port as written is the fallback: a name that lookupTcpPort cannot resolve appears in the
  // URL unchanged.
  std::string port = hp.Port;
  if (lookupTcpPort(hp.Port, n).empty()) {
    if (n != 0) port = std::to_string(n);
    else if (boundPort != 0) port = std::to_string(boundPort);
  }
  std::string url = "http://" + host;
  if (!port.empty()) url += ":" + port;
  return url;
}

// Hashes the expected token once, when the handler is built, and keeps only the digest for later
// requests.
DashboardHandler RequireBearerToken(DashboardHandler inner, std::string token) {
  auto digestOf = [](std::string_view s) {
    std::array<unsigned char, 32> d{};
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), d.data(), &len, EVP_sha256(), nullptr);
    return d;
  };
  auto want = std::make_shared<const std::array<unsigned char, 32>>(digestOf(token));
  return [inner = std::move(inner), want, digestOf](const HttpRequest& req) -> HttpResponse {
    Target t;
    // A target that cannot be parsed counts as open and goes to inner, whose router answers it
    // with 400.
    bool open = true;
    if (parseTarget(std::string_view(req.target().data(), req.target().size()), t)) {
      // Uses the same decoding and cleaning as the router, so both judge the same path.
      // "//api/files" needs the token even to receive its redirect, whereas "/apix" is open
      // because the prefix must end at a slash.
      std::string clean = routerCleanPath(t.Path);
      open = !(clean == "/api" || clean.rfind("/api/", 0) == 0);
    }
    if (open) return inner(req);
    // Digests of equal length compared in full: the time taken says nothing
    // about how much of a guess was right.
    auto auth = req[http::field::authorization];
    std::string_view a(auth.data(), auth.size());
    bool ok = false;
    // Seven is the length of "Bearer " with its space, and at least one character must follow. The
    // scheme name is matched without regard to case, and further spaces around the token are
    // trimmed.
    if (a.size() > 7 && boost::beast::iequals(boost::beast::string_view(a.data(), 7), "Bearer ")) {
      auto got = digestOf(trimSpace(a.substr(7)));
      ok = CRYPTO_memcmp(got.data(), want->data(), got.size()) == 0;
    }
    if (ok) return inner(req);
    HttpResponse res = statusTextResponse(http::status::unauthorized);
    res.set(http::field::www_authenticate, "Bearer realm=\"quellan\"");
    return res;
  };
}

Status readTokenFile(const std::string& path, std::string& token) {
  // Cleared first, so a failed read leaves no earlier token in the caller's string.
  token.clear();
  std::string text;
  if (Status st = readRegularFile(path, 4096, text); !st.ok()) {
    // Recognises the size error by its wording in readRegularFile. If that wording changes, the
    // file is still refused, but with the general message below.
    if (st.message().find(": larger than ") != std::string::npos)
      return Status::Error("dashboard_token_file " + path + ": longer than 4096 bytes");
    return Status::Error("dashboard_token_file: " + st.message());
  }
  token = std::string(trimSpace(text));
  if (token.empty()) return Status::Error("dashboard_token_file " + path + ": empty");
  return Status();
}

// Edits the finished response of inner, so it can be wrapped around any handler that serves
// "/metrics".
DashboardHandler WithRefusedCount(DashboardHandler inner, RefusedCount refused) {
  return [inner = std::move(inner), refused](const HttpRequest& req) -> HttpResponse {
    HttpResponse res = inner(req);
    const uint64_t n = refused ? refused->load() : 0;
    // A missing counter counts as zero, and with zero the body is left exactly as inner made it.
    if (n == 0 || res.result() != http::status::ok) return res;
    Target t;
    // The path is compared without cleaning: the router redirects an unclean one, and such a
    // response has already been returned above because its status is not 200.
    if (!parseTarget(std::string_view(req.target().data(), req.target().size()), t) ||
        t.Path != "/metrics") {
      return res;
    }
    // Inserted in name order among today's lines after the two heading lines,
    // before the HELP line of the first name past it, so that every name's
    // comments and samples stay together.
    std::string& body = res.body();
    constexpr std::string_view kName = "dashboard_connections_refused_total";
    const std::string line = "# HELP " + std::string(kName) +
                             " Dashboard connections refused at the connection limit.\n# TYPE " +
                             std::string(kName) + " counter\n" + std::string(kName) + " " +
                             std::to_string(n) + "\n";
    // Gives the metric name of the line starting at `at`, for comments and samples alike: "# HELP
    // foo Some text" and "foo{a=\"b\"} 1" both give "foo".
    auto nameAt = [&body](size_t at) {
      std::string_view l(body.data() + at, body.size() - at);
      if (l.starts_with("# HELP ") || l.starts_with("# TYPE ")) l.remove_prefix(7);
      return l.substr(0, l.find_first_of(" {\n"));
    };
    size_t at = 0;
    // Steps past the two heading lines, which take no part in the name order. A body with fewer
    // than two line ends gets the new lines at its end.
    for (int skip = 0; skip < 2 && at != std::string::npos; ++skip) {
      at = body.find('\n', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) at = body.size();
    // Stops at the first line whose name is not below kName, or at the end of the body. As HELP
    // and TYPE lines compare by metric name, the insertion falls before a whole group, not between
    // its comments and samples.
    while (at < body.size() && nameAt(at) < kName) {
      size_t next = body.find('\n', at);
      at = next == std::string::npos ? body.size() : next + 1;
    }
    body.insert(at, line);
    return res;
  };
}

HttpLimits dashboardLimits(std::chrono::nanoseconds readHeaderTimeout) {
  HttpLimits l;
  l.HeaderTimeout = readHeaderTimeout;
  l.IdleTimeout = kDashboardIdleTimeout;
  return l;
}

// The base is initialised before the member, so it sees the address before it is moved. The class
// keeps its own copy for the hint that Listen adds.
DashboardServer::DashboardServer(std::string addr, DashboardHandler handler,
                                 std::chrono::nanoseconds readHeaderTimeout)
    : HttpServer(addr, std::move(handler), dashboardLimits(readHeaderTimeout)),
      addr(std::move(addr)) {}

Status DashboardServer::Listen() {
  Status st = HttpServer::Listen();
  if (st.ok()) return st;
  return Status::Error(st.message() + dashboardAddrHint(addr));
}

namespace {
HttpLimits cappedLimits(std::chrono::nanoseconds readHeaderTimeout, size_t maxConnections,
                        RefusedCount refused) {
  HttpLimits l = dashboardLimits(readHeaderTimeout);
  l.MaxConnections = maxConnections;
  // The callback holds its own reference to the counter, which therefore lives as long as these
  // limits do. The increment is atomic, so WithRefusedCount can read the value from another
  // thread.
  l.OnRefused = [refused] {
    if (refused) refused->fetch_add(1);
  };
  return l;
}
}  // namespace

// For the count to appear on "/metrics", `refused` must be the same counter that was given to
// WithRefusedCount for this handler.
DashboardServer::DashboardServer(std::string addr, DashboardHandler handler,
                                 std::chrono::nanoseconds readHeaderTimeout, size_t maxConnections,
                                 RefusedCount refused)
    : HttpServer(addr, std::move(handler),
                 cappedLimits(readHeaderTimeout, maxConnections, std::move(refused))),
      addr(std::move(addr)) {}

}  // namespace quellan
