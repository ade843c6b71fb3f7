// The effective configuration: defaults, a JSON file, command-line overrides,
// absolute log paths, and the clamped values handed to the components.
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "config/rule_keys.h"
#include "deliver/shipper.h"
#include "base/text.h"

namespace quellan {

Config defaultConfig() { return Config{}; }

namespace {

// Key matching ignores letter case, with the two non-ASCII letters that fold to
// ASCII ones (long s, Kelvin sign) folded as well.
std::string foldKey(std::string_view k) {
  std::string out;
  out.reserve(k.size());
  for (size_t i = 0; i < k.size(); ++i) {
    unsigned char c = k[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (k.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else if (k.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

enum class Field { kNone, kLogs, kExclude, kString, kStartAtEnd, kInt, kBool, kHeaders };

// Every key the file may set, as written in the documentation; unknown keys are
// compared with these for a suggestion.
const char* const kKnownKeys[] = {
    "logs",
    "endpoint",
    "dashboard_addr",
    "start_at_end",
    "poll_interval_ms",
    "line_queue_size",
    "batch_interval_sec",
    "batch_queue_size",
    "http_timeout_ms",
    "retry_max",
    "retry_base_ms",
    "retry_max_ms",
    "dashboard_max_connections",
    "dashboard_token_file",
    "exclude",
    "max_files",
    "state_file",
    "backpressure",
    "json_lines",
    "error_keywords",
    "error_keywords_add",
    "level_aliases",
    "http_status_rule",
    "ca_file",
    "client_cert_file",
    "client_key_file",
    "tls_server_name",
    "headers",
    "bearer_token_file",
    "password_file",
    "gzip",
    "retry_jitter",
    "remote_write",
    "file_metrics",
};

// A forward iterator over the text that records how far the decoder has read,
// so that an error can name its line and column.
class CountingIter {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  CountingIter() = default;
  CountingIter(const char* p, const char* base, size_t* reach) : p(p), base(base), reach(reach) {}
  reference operator*() const { return *p; }
  CountingIter& operator++() {
    ++p;
    if (reach && static_cast<size_t>(p - base) > *reach) *reach = static_cast<size_t>(p - base);
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter t = *this;
    ++*this;
    return t;
  }
  bool operator==(const CountingIter& o) const { return p == o.p; }

 private:
  const char* p = nullptr;
  const char* base = nullptr;
  size_t* reach = nullptr;
};

// "line:column" of byte `at` of `text`, both counted from 1; the column in bytes.
std::string lineColumn(std::string_view text, size_t at) {
  if (at > text.size()) at = text.size();
  size_t line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return std::to_string(line) + ":" + std::to_string(at - lineStart + 1);
}

// A text as a JSON string literal, for naming an entry in a message.
std::string quoteJSON(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Events arrive in text order, so the last occurrence of a key wins by itself.
// The parser itself is iterative; this handler only counts depth, so deeply
// nested input cannot exhaust the stack.
class ConfigSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  ConfigSax(Config& c, std::string_view text, const size_t* reach,
            const std::vector<size_t>& replaced, std::vector<std::string>* notes)
      : cfg(c), text(text), reach(reach), replaced(replaced), notes(notes) {}
  std::string error;

  bool null() override {
    mark();
    if (inHeaders()) return typeError("headers");
    if (depth == 1 && field != Field::kNone) {
      if (field == Field::kLogs) cfg.Logs.clear();
      if (field == Field::kExclude) cfg.Exclude.clear();
      if (field == Field::kHeaders) cfg.Headers.clear();
      field = Field::kNone;
    } else if (inLogs()) {
      list().emplace_back();
    }
    return true;
  }
  bool boolean(bool v) override {
    mark();
    if (inLogs()) return typeError(listKey);
    if (inHeaders()) return typeError("headers");
    if (depth == 1 && field != Field::kNone) {
      if (field == Field::kBool) {
        *boolField = v;
        field = Field::kNone;
        return true;
      }
      if (field != Field::kStartAtEnd) return typeError(curKey);
      cfg.StartAtEnd = v;
      field = Field::kNone;
    } else if (depth == 0) {
      return typeError("");
    }
    return true;
  }
  bool number_integer(number_integer_t v) override {
    mark();
    return integer(v);
  }
  bool number_unsigned(number_unsigned_t v) override {
    mark();
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      return numberError();
    }
    return integer(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override {
    mark();
    return numberError();
  }
  bool string(string_t& v) override {
    mark();
    if (inLogs() && field == Field::kExclude) {
      list().push_back(v);
      return true;
    }
    if (inLogs()) {
      if (v.find('\0') != std::string::npos) {
        return fail("log path " + quoteJSON(v) + " contains a NUL byte");
      }
      for (size_t at : replaced) {
        if (at >= valueStart && at < *reach) {
          return fail("log path " + quoteJSON(v) + " is not valid UTF-8");
        }
      }
      cfg.Logs.push_back(v);
      return true;
    }
    if (inHeaders()) {
      cfg.Headers.emplace_back(headerName, v);
      return true;
    }
    if (depth == 1 && field != Field::kNone) {
      if (field != Field::kString) return typeError(curKey);
      if (stringField == &cfg.Backpressure && v != "drop" && v != "pause") {
        return fail("field \"" + curKey + "\" must be \"drop\" or \"pause\", not \"" + v + "\"");
      }
      *stringField = v;
      field = Field::kNone;
    } else if (depth == 0) {
      return typeError("");
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    mark();
    if (inLogs()) return typeError(listKey);
    if (inHeaders()) return typeError("headers");
    if (depth == 1 && field != Field::kNone) {
      if (field != Field::kHeaders) return typeError(curKey);
      cfg.Headers.clear();
      headersObject = true;
    }
    ++depth;
    return true;
  }
  bool end_object() override {
    mark();
    --depth;
    if (headersObject && depth == 1) {
      headersObject = false;
      field = Field::kNone;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    mark();
    if (inLogs()) return typeError(listKey);
    if (inHeaders()) return typeError("headers");
    if (depth == 0) return typeError("");
    if (depth == 1 && field != Field::kNone) {
      if (field != Field::kLogs && field != Field::kExclude) return typeError(curKey);
      listKey = field == Field::kLogs ? "logs" : "exclude";
      list().clear();
      logsArray = true;
    }
    ++depth;
    return true;
  }
  bool end_array() override {
    mark();
    --depth;
    if (logsArray && depth == 1) {
      logsArray = false;
      field = Field::kNone;
    }
    return true;
  }
  bool key(string_t& k) override {
    mark();
    if (inHeaders()) headerName = k;
    if (depth != 1) return true;
    curKey = k;
    std::string f = foldKey(k);
    intField = nullptr;
    stringField = nullptr;
    boolField = nullptr;
    field = Field::kNone;
    if (f == "logs") field = Field::kLogs;
    else if (f == "exclude") field = Field::kExclude;
    else if ((stringField = stringFieldFor(f))) field = Field::kString;
    else if (f == "start_at_end") field = Field::kStartAtEnd;
    else if ((intField = intFieldFor(f))) field = Field::kInt;
    else if ((boolField = boolFieldFor(f))) field = Field::kBool;
    else if (f == "headers") field = Field::kHeaders;
    // Keys read by the classification layer around this handler are known too.
    const bool known = std::any_of(std::begin(kKnownKeys), std::end(kKnownKeys),
                                   [&](const char* n) { return f == n; });
    if (field == Field::kNone && notes && !known) {
      std::string line = "config: unknown key " + quoteJSON(k) + " ignored";
      if (std::string near = suggestKey(k); !near.empty()) {
        line += " (did you mean \"" + near + "\"?)";
      }
      notes->push_back(std::move(line));
    }
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (!error.empty()) return false;
    // The decoder's text reads "[json.exception...] parse error at line 1,
    // column 2: syntax error while parsing value - invalid literal; ...": keep
    // what follows the dash, and name the place from the byte position.
    std::string what = ex.what();
    size_t dash = what.find(" - ");
    std::string reason = dash == std::string::npos ? "invalid JSON" : what.substr(dash + 3);
    if (reason.rfind("syntax error", 0) == 0 || reason.empty()) reason = "invalid JSON";
    size_t at = pos > 0 ? pos - 1 : 0;
    error = lineColumn(text, at) + ": " + reason;
    return false;
  }

 private:
  // Inside the array of "logs" or "exclude".
  bool inLogs() const { return logsArray && depth == 2; }
  std::vector<std::string>& list() { return field == Field::kExclude ? cfg.Exclude : cfg.Logs; }
  // Inside the object of "headers".
  bool inHeaders() const { return headersObject && depth == 2; }

  // Where the value of the event being handled begins: after the separators
  // that follow the previous event.
  void mark() {
    size_t i = lastEnd;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == ',' || text[i] == ':')) {
      ++i;
    }
    valueStart = i;
    lastEnd = *reach;
  }

  int64_t* intFieldFor(const std::string& f) {
    if (f == "poll_interval_ms") return &cfg.PollIntervalMs;
    if (f == "line_queue_size") return &cfg.LineQueueSize;
    if (f == "batch_interval_sec") return &cfg.BatchIntervalSec;
    if (f == "batch_queue_size") return &cfg.BatchQueueSize;
    if (f == "http_timeout_ms") return &cfg.HTTPTimeoutMs;
    if (f == "retry_max") return &cfg.RetryMax;
    if (f == "retry_base_ms") return &cfg.RetryBaseMs;
    if (f == "retry_max_ms") return &cfg.RetryMaxMs;
    if (f == "dashboard_max_connections") return &cfg.DashboardMaxConnections;
    if (f == "max_files") return &cfg.MaxFiles;
    return nullptr;
  }

  std::string* stringFieldFor(const std::string& f) {
    if (f == "endpoint") return &cfg.Endpoint;
    if (f == "dashboard_addr") return &cfg.DashboardAddr;
    if (f == "dashboard_token_file") return &cfg.DashboardTokenFile;
    if (f == "state_file") return &cfg.StateFile;
    if (f == "backpressure") return &cfg.Backpressure;
    if (f == "ca_file") return &cfg.CAFile;
    if (f == "client_cert_file") return &cfg.ClientCertFile;
    if (f == "client_key_file") return &cfg.ClientKeyFile;
    if (f == "tls_server_name") return &cfg.TLSServerName;
    if (f == "bearer_token_file") return &cfg.BearerTokenFile;
    if (f == "password_file") return &cfg.PasswordFile;
    return nullptr;
  }

  bool* boolFieldFor(const std::string& f) {
    if (f == "gzip") return &cfg.Gzip;
    if (f == "retry_jitter") return &cfg.RetryJitter;
    if (f == "file_metrics") return &cfg.FileMetrics;
    return nullptr;
  }

  bool integer(int64_t v) {
    if (inLogs()) return typeError(listKey);
    if (inHeaders()) return typeError("headers");
    if (depth == 1 && field != Field::kNone) {
      if (field != Field::kInt) return typeError(curKey);
      *intField = v;
      field = Field::kNone;
    } else if (depth == 0) {
      return typeError("");
    }
    return true;
  }

  bool numberError() {
    if (depth == 0) return typeError("");
    if (inLogs()) return typeError(listKey);
    if (inHeaders()) return typeError("headers");
    if (depth == 1 && field != Field::kNone) {
      if (field != Field::kInt) return typeError(curKey);
      return fail("expected an integer within the signed 64-bit range for " + quoteJSON(curKey));
    }
    return true;
  }

  // What the field named `k` takes, in the message for a value of another type.
  bool typeError(const std::string& k) {
    if (k.empty()) return fail("expected an object as the configuration");
    std::string want;
    switch (field) {
      case Field::kLogs:
      case Field::kExclude: want = "an array of strings"; break;
      case Field::kString: want = "a string"; break;
      case Field::kStartAtEnd: want = "true or false"; break;
      case Field::kInt: want = "an integer"; break;
      case Field::kBool: want = "true or false"; break;
      case Field::kHeaders: want = "an object of strings"; break;
      case Field::kNone: want = "a value"; break;
    }
    if (inLogs() || inHeaders()) want = "a string";
    return fail("expected " + want + (inLogs() || inHeaders() ? " in " : " for ") + quoteJSON(k));
  }

  bool fail(const std::string& reason) {
    error = lineColumn(text, valueStart) + ": " + reason;
    return false;
  }

  Config& cfg;
  std::string_view text;
  const size_t* reach;
  const std::vector<size_t>& replaced;
  std::vector<std::string>* notes;
  size_t lastEnd = 0;
  size_t valueStart = 0;
  int depth = 0;
  Field field = Field::kNone;
  int64_t* intField = nullptr;
  std::string* stringField = nullptr;
  bool* boolField = nullptr;
  bool logsArray = false;
  bool headersObject = false;
  std::string headerName;
  std::string listKey = "logs";
  std::string curKey;
};

// Edit distance of two short texts (insertions, deletions, substitutions and
// swaps of neighbours), capped: anything above `cap` is cap + 1.
size_t editDistance(std::string_view a, std::string_view b, size_t cap) {
  if (a.size() > b.size() + cap || b.size() > a.size() + cap) return cap + 1;
  std::vector<size_t> pp(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min(
          {prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], pp[j - 2] + 1);
      }
    }
    pp.swap(prev);
    prev.swap(cur);
  }
  return std::min(prev[b.size()], cap + 1);
}

}  // namespace

std::string FoldConfigKey(std::string_view k) { return foldKey(k); }

std::string suggestKey(std::string_view key) {
  if (key.size() > 64) return "";
  std::string f = foldKey(key);
  std::string best;
  size_t bestD = 3;
  for (const char* k : kKnownKeys) {
    size_t d = editDistance(f, k, 2);
    if (d < bestD) {
      bestD = d;
      best = k;
    }
  }
  return best;
}

Status decodeConfig(std::string_view text, Config& cfg, std::vector<std::string>* notes) {
  std::string clean;
  std::vector<size_t> replaced;  // where an invalid byte became U+FFFD, in `clean`
  // Bytes that are not UTF-8 are read as U+FFFD, as a lenient JSON decoder reads
  // them; only a log path must name a real file, so there they are an error.
  if (!isValidUTF8(text)) {
    clean.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size();) {
      const Rune r = decodeRune(text, i);
      if (r.valid) {
        clean.append(text.substr(i, r.width));
      } else {
        replaced.push_back(clean.size());
        clean.append("\xEF\xBF\xBD");
      }
      i += r.width;
    }
    text = clean;
  }
  size_t reach = 0;
  ConfigSax sax(cfg, text, &reach, replaced, notes);
  CountingIter first(text.data(), text.data(), &reach);
  CountingIter last(text.data() + text.size(), text.data(), nullptr);
  RuleKeysSax rules(sax, cfg.Rules, FoldConfigKey);
  RemoteWriteSax remoteWrite(rules, cfg.RemoteWrite, FoldConfigKey);
  bool ok = nlohmann::json::sax_parse(first, last, &remoteWrite,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok && !remoteWrite.error.empty())
    return Status::Error(lineColumn(text, reach) + ": " + remoteWrite.error);
  // The classification keys' own errors, placed where the decoder had got to.
  if (!ok && !rules.error.empty())
    return Status::Error(lineColumn(text, reach) + ": " + rules.error);
  if (!ok) return Status::Error(sax.error.empty() ? "invalid JSON" : sax.error);
  return Status();
}

std::pair<Config, Status> loadConfig(const std::string& path, std::vector<std::string>* notes) {
  Config cfg = defaultConfig();
  if (path.empty()) return {cfg, Status()};
  // Non-blocking, so that a FIFO named by mistake does not hang the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {cfg, Status::Error("open " + path + ": " + std::strerror(errno))};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return {cfg, Status::Error("read " + path + ": " + std::strerror(errno))};
  if (S_ISDIR(st.st_mode))
    return {cfg, Status::Error("read " + path + ": " + std::strerror(EISDIR))};
  if (!S_ISREG(st.st_mode)) return {cfg, Status::Error("read " + path + ": not a regular file")};
  const std::string tooBig = "read " + path + ": larger than 16 MiB";
  if (st.st_size > kMaxConfigBytes) return {cfg, Status::Error(tooBig)};
  // The size may change while reading: read at most one byte past the limit.
  std::string text;
  text.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > static_cast<size_t>(kMaxConfigBytes)) return {cfg, Status::Error(tooBig)};
      text.resize(std::min<size_t>(text.size() * 2, kMaxConfigBytes + 1));
    }
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {cfg, Status::Error("read " + path + ": " + std::strerror(errno))};
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  if (got > static_cast<size_t>(kMaxConfigBytes)) return {cfg, Status::Error(tooBig)};
  Status st2 = decodeConfig(text, cfg, notes);
  if (!st2.ok()) st2 = Status::Error(path + ":" + st2.message());
  if (st2.ok()) st2 = checkDelivery(cfg);
  return {cfg, st2};
}

namespace {
bool isTokenChar(unsigned char c) {
  static const std::string_view extra = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         extra.find(static_cast<char>(c)) != std::string_view::npos;
}
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
}  // namespace

Status checkDelivery(const Config& cfg) {
  // A blank endpoint turns delivery off and is taken as it is.
  const bool blank = cfg.Endpoint.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!blank && cfg.Endpoint.find_first_of("\r\n") != std::string::npos) {
    return Status::Error("endpoint must not contain a carriage return or line feed");
  }
  // The agent sets these itself; a second value would make the request ambiguous.
  static const char* const kOwned[] = {"host", "content-length", "content-type",
                                       "transfer-encoding", "content-encoding"};
  std::vector<std::string> seen;
  for (const auto& [name, value] : cfg.Headers) {
    // Header names are shown, values never: a value may be a key.
    std::string shown;
    for (unsigned char c : name)
      shown.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    if (name.empty()) return Status::Error("headers: empty header name");
    for (unsigned char c : name) {
      if (!isTokenChar(c)) return Status::Error("headers: invalid header name \"" + shown + "\"");
    }
    for (unsigned char c : value) {
      if (c == '\r' || c == '\n' || c == '\0') {
        return Status::Error("headers: value of \"" + shown + "\" must not contain CR, LF or NUL");
      }
    }
    std::string lower = lowerASCII(name);
    for (const char* owned : kOwned) {
      if (lower == owned) return Status::Error("headers: \"" + shown + "\" is set by the agent");
    }
    if (lower == "authorization" && !cfg.BearerTokenFile.empty()) {
      return Status::Error("headers: \"" + shown + "\" conflicts with bearer_token_file");
    }
    for (const auto& s : seen) {
      if (s == lower) return Status::Error("headers: \"" + shown + "\" given twice");
    }
    seen.push_back(lower);
  }
  // One Authorization header per request: a token and a password cannot both go.
  if (!cfg.BearerTokenFile.empty() && !cfg.PasswordFile.empty()) {
    return Status::Error("bearer_token_file and password_file cannot both be set");
  }
  if (!cfg.BearerTokenFile.empty() && displayEndpoint(cfg.Endpoint) != cfg.Endpoint) {
    return Status::Error("bearer_token_file conflicts with the password in the endpoint");
  }
  if (!cfg.ClientKeyFile.empty() && cfg.ClientCertFile.empty()) {
    return Status::Error("client_key_file needs client_cert_file");
  }
  for (unsigned char c : cfg.TLSServerName) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '.';
    if (!ok) return Status::Error("tls_server_name must be a host name");
  }
  return Status();
}

std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string_view piece = s.substr(start, comma == s.npos ? s.npos : comma - start);
    piece = trimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == s.npos) break;
    start = comma + 1;
  }
  return out;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == p.npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == ".") {
    } else if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(elem);
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string absPath(std::string_view p, std::string_view cwd) {
  if (!p.empty() && p[0] == '/') return cleanPath(p);
  if (cwd.empty()) return std::string(p);
  std::string joined(cwd);
  if (!p.empty()) {
    joined.push_back('/');
    joined.append(p);
  }
  return cleanPath(joined);
}

namespace {
struct OptionDef {
  const char* name;
  const char* usage;
  std::string CommandLine::*value;
};
// Alphabetical, as the usage listing shows them.
const OptionDef kOptions[] = {
    {"addr", "dashboard address (override config.dashboard_addr)", &CommandLine::Addr},
    {"config", "path to JSON config file (optional)", &CommandLine::ConfigPath},
    {"endpoint", "metrics endpoint (override config.endpoint)", &CommandLine::Endpoint},
    {"logs", "comma-separated log paths (override config.logs)", &CommandLine::Logs},
};

// The one option without a value; it sorts after every entry of kOptions.
constexpr std::string_view kVersionOption = "version";
constexpr std::string_view kVersionUsage = "print the version and exit";

// The forms Go's strconv.ParseBool accepts.
bool parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

constexpr std::string_view kCheckOption = "check";
constexpr std::string_view kCheckUsage =
    "check the configuration, print it and its problems, and exit";
}  // namespace

ParseResult parseCommandLine(const std::vector<std::string>& args) {
  ParseResult r;
  bool version = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Whatever follows the end of the options is ignored, and said so.
    auto stopAt = [&](size_t from) {
      r.StoppedAt = a;
      r.Ignored.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
    };
    if (a.size() < 2 || a[0] != '-') {  // a non-option or a lone dash
      stopAt(i);
      break;
    }
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        stopAt(i + 1);
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.Outcome = ParseOutcome::kError;
      r.Error = "bad flag syntax: " + a;
      return r;
    }
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == kVersionOption || name == kCheckOption) {
      // A boolean option, as in Go's flag package: no separate value argument.
      bool on = true;
      if (hasValue && !parseBool(value, on)) {
        r.Outcome = ParseOutcome::kError;
        r.Error = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
        return r;
      }
      (name == kVersionOption ? version : r.Check) = on;
      continue;
    }
    const OptionDef* def = nullptr;
    for (const auto& o : kOptions) {
      if (name == o.name) def = &o;
    }
    if (!def) {
      if (name == "h" || name == "help") {
        r.Outcome = ParseOutcome::kHelp;
        return r;
      }
      r.Outcome = ParseOutcome::kError;
      r.Error = "flag provided but not defined: -" + name;
      return r;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        r.Outcome = ParseOutcome::kError;
        r.Error = "flag needs an argument: -" + name;
        return r;
      }
      value = args[++i];
    }
    r.Values.*(def->value) = value;
  }
  if (version) r.Outcome = ParseOutcome::kVersion;
  return r;
}

std::string usageText(std::string_view argv0) {
  std::string out = "Usage of " + std::string(argv0) + ":\n";
  for (const auto& o : kOptions) {
    out += "  -" + std::string(o.name) + " string\n    \t" + o.usage + "\n";
    // The boolean option in its alphabetical place, as a flag without a type.
    if (std::string_view(o.name) == "addr") {
      out += "  -" + std::string(kCheckOption) + "\n    \t" + std::string(kCheckUsage) + "\n";
    }
  }
  out += "  -" + std::string(kVersionOption) + "\n    \t" + std::string(kVersionUsage) + "\n";
  return out;
}

void applyOverrides(Config& cfg, const CommandLine& cl) {
  if (!trimSpace(cl.Logs).empty()) cfg.Logs = splitCSV(cl.Logs);
  if (!trimSpace(cl.Endpoint).empty()) cfg.Endpoint = cl.Endpoint;
  if (!trimSpace(cl.Addr).empty()) cfg.DashboardAddr = cl.Addr;
}

namespace {
int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

// value × unit in nanoseconds, saturated instead of wrapping. The ceiling is
// half the 64-bit range (about 146 years): every wait computes now + d on a
// clock, and with d near the full range that sum wraps and the wait ends at
// once, which would turn a "practically forever" setting into a busy loop.
std::chrono::nanoseconds saturatingDuration(int64_t value, int64_t nanosPerUnit) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 2;
  if (value > kMax / nanosPerUnit) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(value * nanosPerUnit);
}
constexpr int64_t kMilli = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;
}  // namespace

Handover handOver(const Config& cfg) {
  Handover h;
  h.PollInterval = saturatingDuration(max64(50, cfg.PollIntervalMs), kMilli);
  h.LineQueueCapacity = static_cast<size_t>(max64(1, cfg.LineQueueSize));
  h.BatchQueueCapacity = static_cast<size_t>(max64(1, cfg.BatchQueueSize));
  h.Every = saturatingDuration(max64(1, cfg.BatchIntervalSec), kSecond);
  h.SeriesStep = h.Every;
  h.SeriesCapacity = 240;
  h.HTTPTimeout = saturatingDuration(max64(500, cfg.HTTPTimeoutMs), kMilli);
  h.RetryMax = max64(0, cfg.RetryMax);
  h.RetryBase = saturatingDuration(max64(50, cfg.RetryBaseMs), kMilli);
  h.RetryCap = saturatingDuration(max64(100, cfg.RetryMaxMs), kMilli);
  h.DashboardMaxConnections = static_cast<size_t>(max64(1, cfg.DashboardMaxConnections));
  h.PauseOnFull = cfg.Backpressure == "pause";
  return h;
}

std::string ignoredArgumentsLine(const ParseResult& cl) {
  if (cl.StoppedAt.empty()) return "";
  std::vector<std::string> rest = cl.Ignored;
  std::string after = cl.StoppedAt;
  if (!rest.empty() && rest.front() == cl.StoppedAt && cl.StoppedAt != "--") {
    rest.erase(rest.begin());
  }
  if (rest.empty()) {
    if (cl.StoppedAt == "--") return "";
    return "ignoring argument " + quoteJSON(cl.StoppedAt);
  }
  std::string out = "ignoring arguments after " + quoteJSON(after) + ":";
  for (const auto& a : rest) out += " " + a;
  return out;
}

Status readTokenFile(const std::string& path, std::string& token) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Status::Error("dashboard_token_file: open " + path + ": " + std::strerror(errno));
  std::string text;
  std::getline(f, text, '\0');
  if (text.size() > 4096)
    return Status::Error("dashboard_token_file " + path + ": longer than 4096 bytes");
  token = std::string(trimSpace(text));
  if (token.empty()) return Status::Error("dashboard_token_file " + path + ": empty");
  return Status();
}

}  // namespace quellan
