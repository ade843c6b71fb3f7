// quellan-sink: batch checking, the per-batch line, the command line and the
// router that answers the agent's POSTs on the shared HTTP server.
#include "serve/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "deliver/gzip.h"
#include "deliver/secret_file.h"

namespace quellan {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using ordered_json = nlohmann::ordered_json;

// Batches are a few hundred bytes; anything near this is not from the agent.
constexpr uint64_t kMaxBody = 1 << 20;
// A client that stops mid-request does not hold a connection for ever.
constexpr auto kIdleTimeout = std::chrono::seconds(30);
// 8192 bytes, well below the 1 MiB that HttpLimits allows by default.
constexpr size_t kMaxHeader = 8 << 10;
// A batch being answered at a stop still gets its answer.
constexpr auto kShutdownGrace = std::chrono::seconds(1);

// The order is part of the format: CheckBatch compares the member at each position with the entry
// at the same index. A name added here also needs its own type check there.
constexpr const char* kMembers[] = {"collector_id", "hostname", "endpoint", "timestamp",
                                    "levels",       "counters", "http",     "top_errors"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// 12 lower-case hexadecimal digits.
bool isCollectorID(const std::string& s) {
  if (s.size() != 12) return false;
  for (char c : s) {
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// YYYY-MM-DDTHH:MM:SS[.fraction]Z, the fraction 1 to 9 digits without trailing zeros.
bool isBatchTimestamp(const std::string& s) {
  // A 'd' stands for any digit, and every other character must match itself.
  static const char shape[] = "dddd-dd-ddTdd:dd:dd";
  const size_t n = sizeof shape - 1;
  // `n` is 19, so at least 20 characters are needed with the 'Z'. This test also keeps the indexes
  // of the loop below in range.
  if (s.size() < n + 1 || s.back() != 'Z') return false;
  for (size_t i = 0; i < n; ++i) {
    if (shape[i] == 'd' ? !isDigit(s[i]) : s[i] != shape[i]) return false;
  }
  // What lies between the seconds and the 'Z': for "2026-01-02T03:04:05.5Z", 22 characters long,
  // it is the 2 characters ".5".
  std::string_view frac(s.data() + n, s.size() - n - 1);
  if (frac.empty()) return true;
  // The size includes the dot, so 2 to 10 means 1 to 9 digits. Both ".50" and ".0" fail for their
  // last zero.
  if (frac[0] != '.' || frac.size() < 2 || frac.size() > 10 || frac.back() == '0') return false;
  for (char c : frac.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// A map of counts: an object whose every value is an unsigned integer.
std::string checkCounts(const ordered_json& v, const char* name) {
  if (!v.is_object()) return std::string("member \"") + name + "\" must be an object";
  for (const auto& [k, n] : v.items()) {
    // The parser stores a whole number without a sign as unsigned, so -1 and 1.0 are both refused.
    // An empty object passes.
    if (!n.is_number_unsigned()) {
      return std::string("member \"") + name + "\": value of \"" + k +
             "\" must be a non-negative integer";
    }
  }
  return {};
}

std::string checkTopErrors(const ordered_json& v) {
  if (!v.is_array()) return "member \"top_errors\" must be an array";
  for (size_t i = 0; i < v.size(); ++i) {
    const auto& e = v[i];
    std::string at = "top_errors[" + std::to_string(i) + "]";
    // Exactly two members, so that the iterator below can be read, advanced once and read again.
    if (!e.is_object() || e.size() != 2)
      return at + " must be an object with \"key\" and \"value\"";
    // ordered_json keeps the members in document order, so the order of "key" and "value" can be
    // checked.
    auto it = e.begin();
    if (it.key() != "key" || !it.value().is_string())
      return at + ": first member must be \"key\", a string";
    ++it;
    if (it.key() != "value" || !it.value().is_number_unsigned()) {
      return at + ": second member must be \"value\", a non-negative integer";
    }
  }
  return {};
}

// Control bytes would garble the terminal the sink prints to.
std::string printable(std::string_view s) {
  // Bytes from 0x80 up stay as they are, which keeps UTF-8 text readable.
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// A text answer (none when `body` is empty) of one line.
SinkResponse sinkResponse(unsigned version, bool keepAlive, http::status st, std::string body) {
  SinkResponse res = body.empty() ? plainResponse(st, "", "")
                                  : plainResponse(st, "text/plain; charset=utf-8", body + "\n");
  res.set(http::field::server, "quellan-sink");
  // The version goes first: how keep_alive is expressed in the Connection header depends on it.
  res.version(version);
  res.keep_alive(keepAlive);
  // A 204 carries no body and, by the protocol, no Content-Length either.
  if (st != http::status::no_content) res.prepare_payload();
  return res;
}

SinkResponse sinkResponse(const SinkRequest& req, http::status st, std::string body) {
  return sinkResponse(req.version(), req.keep_alive(), st, std::move(body));
}

// "application/json", optionally with parameters such as a charset.
bool isJSONType(std::string_view ct) {
  auto semi = ct.find(';');
  // Without a ';' `semi` is npos and the whole text is taken. "application/json ; charset=utf-8"
  // leaves a trailing space, which the loop removes.
  std::string_view type = ct.substr(0, semi);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return beast::iequals(beast::string_view(type.data(), type.size()), "application/json");
}

}  // namespace

// The checks build on each other: syntax, member names and order, member types, then the contents.
// The first fault returns, possibly with Batch partly filled, so Batch may be used only when Error
// is empty.
BatchCheck CheckBatch(std::string_view body) {
  BatchCheck out;
  ordered_json doc;
  try {
    doc = ordered_json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    out.Error = std::string("body is not valid JSON: ") + e.what();
    return out;
  }
  if (!doc.is_object()) {
    out.Error = "body must be a JSON object";
    return out;
  }
  size_t i = 0;
  for (const auto& [key, value] : doc.items()) {
    (void)value;
    bool known = false;
    // Telling an unknown name from a misplaced one gives the sender the more useful message.
    for (const char* m : kMembers) known = known || key == m;
    if (!known) {
      out.Error = "unexpected member \"" + printable(key) + "\"";
      return out;
    }
    // `i` counts the members matched so far. A body that starts with "hostname" is told that
    // "collector_id" was expected. The bound is tested before the index is used.
    if (i >= std::size(kMembers) || key != kMembers[i]) {
      out.Error = "member \"" + key + "\" out of order; expected " +
                  (i < std::size(kMembers) ? "\"" + std::string(kMembers[i]) + "\"" : "nothing");
      return out;
    }
    ++i;
  }
  // The members seen so far matched from the start of the list, so entry `i` is the first one
  // absent; for "{}" that is "collector_id".
  if (i < std::size(kMembers)) {
    out.Error = "missing member \"" + std::string(kMembers[i]) + "\"";
    return out;
  }
  // Every member is known to exist by now. That matters because operator[] on this non-const
  // document would insert a null for an absent one.
  for (const char* m : {"collector_id", "hostname", "endpoint", "timestamp"}) {
    if (!doc[m].is_string()) {
      out.Error = std::string("member \"") + m + "\" must be a string";
      return out;
    }
  }
  BatchInfo& b = out.Batch;
  b.CollectorID = doc["collector_id"].get<std::string>();
  b.Hostname = doc["hostname"].get<std::string>();
  b.Timestamp = doc["timestamp"].get<std::string>();
  if (!isCollectorID(b.CollectorID)) {
    out.Error = "member \"collector_id\" must be 12 lower-case hexadecimal digits";
    return out;
  }
  if (!isBatchTimestamp(b.Timestamp)) {
    out.Error = "member \"timestamp\" must be a UTC time such as 2026-01-02T03:04:05.5Z";
    return out;
  }
  for (const char* m : {"levels", "counters", "http"}) {
    if (auto err = checkCounts(doc[m], m); !err.empty()) {
      out.Error = err;
      return out;
    }
  }
  if (auto err = checkTopErrors(doc["top_errors"]); !err.empty()) {
    out.Error = err;
    return out;
  }
  const auto& counters = doc["counters"];
  // Without "lines_total" the count stays 0. The conversion relies on checkCounts having accepted
  // the value as unsigned.
  if (auto it = counters.find("lines_total"); it != counters.end())
    b.LinesTotal = it->get<uint64_t>();
  for (const auto& [k, n] : doc["levels"].items()) b.Levels.emplace_back(k, n.get<uint64_t>());
  // A line feed or carriage return in valid JSON can only be white space between
  // tokens; re-encode such a body so that the file keeps one batch per line.
  if (body.find_first_of("\r\n") == std::string_view::npos) {
    // A body already on one line is kept byte for byte as it was sent.
    b.Line.assign(body);
  } else {
    // dump() without an indent writes a single line and keeps the member order. Line feeds inside
    // strings stay escaped.
    b.Line = doc.dump();
  }
  return out;
}

std::string BatchSummary(const BatchInfo& b) {
  std::string levels;
  for (const auto& [k, n] : b.Levels) {
    if (!levels.empty()) levels.push_back(',');
    // The level names come from the body and checkCounts does not restrict them, so they are made
    // printable here.
    levels += printable(k) + ":" + std::to_string(n);
  }
  if (levels.empty()) levels = "(none)";
  return "batch collector_id=" + printable(b.CollectorID) + " timestamp=" + printable(b.Timestamp) +
         " lines_total=" + std::to_string(b.LinesTotal) + " levels=" + levels;
}

// Takes "-name value" and "-name=value", with one dash or two. A repeated flag keeps its last
// value. The rules that involve several flags are checked after the loop, so the flags may come in
// any order.
SinkArgs parseSinkArgs(const std::vector<std::string>& args) {
  SinkArgs out;
  auto fail = [&](std::string msg) {
    out.Result = SinkArgs::Outcome::kError;
    out.Error = std::move(msg);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') return fail("unexpected argument: " + std::string(a));
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    // The name ends at the first '=', so "-path=/a=b" gives "path" and "/a=b". "-out=" gives an
    // empty value and does not take the next argument.
    std::string name(a.substr(0, a.find('=')));
    std::optional<std::string> value;
    if (auto eq = a.find('='); eq != std::string_view::npos) value = std::string(a.substr(eq + 1));
    // Help ends the reading at once: later arguments are not checked, but an error in an earlier
    // one has already been returned.
    if (name == "h" || name == "help") {
      out.Result = SinkArgs::Outcome::kHelp;
      return out;
    }
    std::string* field = nullptr;
    if (name == "addr") field = &out.Options.Addr;
    else if (name == "path") field = &out.Options.Path;
    else if (name == "out") field = &out.Options.OutPath;
    else if (name == "tls-cert") field = &out.Options.TLSCert;
    else if (name == "tls-key") field = &out.Options.TLSKey;
    else if (name == "client-ca") field = &out.Options.ClientCA;
    else if (name == "token-file") field = &out.Options.TokenFile;
    else return fail("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Advancing `i` keeps the loop from reading the value as a flag. The value is taken as it
      // is, even when it begins with a dash.
      value = args[++i];
    }
    *field = *value;
  }
  // Handle compares this with the path of the request target, which begins with a slash.
  if (out.Options.Path.empty() || out.Options.Path[0] != '/') {
    return fail("-path must begin with \"/\": " + out.Options.Path);
  }
  if (out.Options.TLSCert.empty() != out.Options.TLSKey.empty()) {
    return fail("-tls-cert and -tls-key go together");
  }
  // The check above has made the certificate and key both set or both empty, so testing the
  // certificate is enough.
  if (!out.Options.ClientCA.empty() && out.Options.TLSCert.empty()) {
    return fail("-client-ca needs -tls-cert and -tls-key");
  }
  return out;
}

// The defaults in this text repeat those of SinkOptions and have to be changed along with them.
std::string sinkUsage(std::string_view argv0) {
  return "Usage of " + std::string(argv0) +
         ":\n"
         "  -addr string\n"
         "    \tlisten address, host:port (default \"127.0.0.1:9000\")\n"
         "  -client-ca string\n"
         "    \trequire client certificates issued by the CAs in this PEM file (optional)\n"
         "  -out string\n"
         "    \tappend every valid batch body as one JSON line to this file (optional)\n"
         "  -path string\n"
         "    \tpath that accepts batch POSTs (default \"/ingest\")\n"
         "  -tls-cert string\n"
         "    \tserve HTTPS with this PEM certificate chain (optional, with -tls-key)\n"
         "  -tls-key string\n"
         "    \tthe PEM key of -tls-cert\n"
         "  -token-file string\n"
         "    \trequire \"Authorization: Bearer\" with this file's content, re-read when it changes (optional)\n";
}

HttpLimits sinkLimits() {
  HttpLimits l;
  l.HeaderTimeout = kIdleTimeout;
  l.RequestTimeout = kIdleTimeout;
  l.IdleTimeout = kIdleTimeout;
  l.WriteTimeout = kIdleTimeout;
  l.HeaderLimit = kMaxHeader;
  l.BodyLimit = kMaxBody;
  // The count includes the thread that calls Serve, so the server starts no others and Run's
  // thread does the work.
  l.Threads = 1;
  return l;
}

std::optional<HttpResponse> sinkErrorAnswer(http::status st) {
  if (st != http::status::payload_too_large) return std::nullopt;
  // There is no readable request to take the version and keep-alive from, so the answer is
  // HTTP/1.1 (11) and closes the connection.
  return sinkResponse(11, false, st, "body larger than 1 MiB");
}

// Listen sets `outFd` and `token` before serving starts, so Handle tests whether they are set
// without a lock. It takes a mutex only to write a line or to refresh and compare the token, and
// never holds both.
struct SinkServer::Impl {
  SinkOptions opt;
  std::unique_ptr<HttpServer> server;
  std::mutex outMu;
  int outFd = -1;  // guarded by outMu for writes
  std::mutex tokenMu;
  std::optional<SecretFile> token;  // guarded by tokenMu

  ~Impl() {
    if (outFd >= 0) ::close(outFd);
  }
  void log(const std::string& m) { Log(opt.Logf, m); }
};

SinkServer::SinkServer(SinkOptions options) : impl(std::make_unique<Impl>()) {
  // The options must be in place first, because the server is built from `impl->opt.Addr`. The
  // handler keeps `this`, so the object must stay where it is while the server can call it.
  impl->opt = std::move(options);
  impl->server = std::make_unique<HttpServer>(
      impl->opt.Addr, [this](const SinkRequest& req) { return Handle(req); }, sinkLimits(),
      sinkErrorAnswer);
}

// Defined here, where Impl is a complete type, as its unique_ptr needs for deletion.
SinkServer::~SinkServer() = default;

// The file, the token and the TLS setup come before the bind, so a fault in any of them is
// returned before the port is opened.
Status SinkServer::Listen() {
  if (!impl->opt.OutPath.empty()) {
    // An existing file keeps its content and new batches go after it.
    int fd = ::open(impl->opt.OutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return Status::Error("open " + impl->opt.OutPath + ": " + std::strerror(errno));
    impl->outFd = fd;
  }
  if (!impl->opt.TokenFile.empty()) {
    impl->token.emplace("token file", impl->opt.TokenFile);
    // An error here stops the start, whereas in Handle the same error only turns the request away.
    if (Status st = impl->token->Refresh(); !st.ok()) return st;
  }
  if (!impl->opt.TLSCert.empty()) {
    Status st = impl->server->UseTLS({impl->opt.TLSCert, impl->opt.TLSKey, impl->opt.ClientCA});
    if (!st.ok()) return st;
  }
  return impl->server->Listen();
}

// A serving error goes to the log only, so the caller sees Run return in the same way as after
// Shutdown.
void SinkServer::Run() {
  Status st = impl->server->Serve();
  if (!st.ok()) impl->log(st.message());
}

void SinkServer::Shutdown() {
  impl->server->Shutdown(std::chrono::steady_clock::now() + kShutdownGrace);
}

unsigned short SinkServer::BoundPort() const { return impl->server->BoundPort(); }

// The checks run in the order path, method, token, content type, encoding, batch. A wrong path or
// method is answered without touching the counters.
SinkResponse SinkServer::Handle(const SinkRequest& req) {
  std::string_view target(req.target().data(), req.target().size());
  // Drops the query: "/ingest?x=1" is matched as "/ingest".
  std::string_view path = target.substr(0, target.find('?'));
  if (path != impl->opt.Path) return sinkResponse(req, http::status::not_found, "not found");
  if (req.method() != http::verb::post) {
    auto res = sinkResponse(req, http::status::method_not_allowed, "use POST");
    res.set(http::field::allow, "POST");
    return res;
  }
  // For faults of the batch itself, answered with 400. The reason goes to both the log and the
  // sender.
  auto reject = [&](const std::string& reason) {
    ++rejected;
    impl->log("rejected batch: " + reason);
    return sinkResponse(req, http::status::bad_request, reason);
  };
  if (impl->token) {
    auto auth = req[http::field::authorization];
    std::string_view given(auth.data(), auth.size());
    bool ok = false;
    {
      std::lock_guard lock(impl->tokenMu);
      // Refreshing on each request lets a changed token take effect without a restart. When it
      // fails, `ok` stays false and the request gets a 401.
      if (Status st = impl->token->Refresh(); !st.ok()) {
        impl->log("sink: " + st.message());
      } else {
        const std::string want = "Bearer " + impl->token->Value();
        // The sizes must match first, since CRYPTO_memcmp reads `want.size()` bytes from both. Its
        // running time does not depend on where the bytes differ. An absent header is empty and
        // fails on size.
        ok = given.size() == want.size() &&
             CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
      }
    }
    if (!ok) {
      ++rejected;
      // What was sent is never echoed: it may be a real secret.
      impl->log("rejected batch: missing or wrong bearer token");
      auto res = sinkResponse(req, http::status::unauthorized, "missing or wrong bearer token");
      res.set(http::field::www_authenticate, "Bearer");
      return res;
    }
  }
  auto ct = req[http::field::content_type];
  if (!isJSONType(std::string_view(ct.data(), ct.size()))) {
    return reject("Content-Type must be application/json, got \"" +
                  printable(std::string_view(ct.data(), ct.size())) + "\"");
  }
  std::string_view body = req.body();
  // Declared outside the branch because `body` may point into it until the batch has been checked.
  std::string decoded;
  auto ce = req[http::field::content_encoding];
  std::string_view encoding(ce.data(), ce.size());
  if (beast::iequals(ce, "gzip")) {
    // The server's body limit counts the bytes as sent, so the limit is passed again for the
    // decompressed text.
    if (Status st = GzipDecompress(body, kMaxBody, decoded); !st.ok()) return reject(st.message());
    body = decoded;
  } else if (!encoding.empty() && !beast::iequals(ce, "identity")) {
    return reject("unsupported Content-Encoding \"" + printable(encoding) + "\"");
  }
  BatchCheck check = CheckBatch(body);
  if (!check.Error.empty()) return reject(check.Error);
  if (impl->outFd >= 0) {
    // The line feed is joined on first so that the whole line goes out in one write.
    std::string line = check.Batch.Line + "\n";
    std::lock_guard lock(impl->outMu);
    // One write per line on an O_APPEND descriptor keeps the lines whole.
    ssize_t n = ::write(impl->outFd, line.data(), line.size());
    // A batch that was not stored in full gets a 500 and is counted neither as accepted nor as
    // rejected.
    if (n != static_cast<ssize_t>(line.size())) {
      std::string why = n < 0 ? std::strerror(errno) : "short write";
      impl->log("write " + impl->opt.OutPath + ": " + why);
      return sinkResponse(req, http::status::internal_server_error, "cannot store batch: " + why);
    }
  }
  // Counted only after the write, so with an output file set, each accepted batch has been written
  // to it.
  ++accepted;
  impl->log(BatchSummary(check.Batch));
  return sinkResponse(req, http::status::no_content, "");
}

}  // namespace quellan
