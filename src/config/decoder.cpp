// The JSON decoder of the configuration file: a SAX handler over nlohmann's
// iterative parser, under the classification keys' own filter (RuleKeysSax).
#include "config/decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "config/rule_keys.h"
#include "config/suggest.h"

namespace quellan {

namespace {

enum class Field { kNone, kLogs, kExclude, kString, kInt, kBool, kHeaders };

// The keys that set one field of their type each. A key with a shape of its own
// (a list, an object) has a Field case instead; every key is also named in
// kKnownKeys (suggest.cpp).
template <class T>
struct PlainKey {
  const char* name;
  T Config::*field;
};

const PlainKey<std::string> kStringKeys[] = {
    {"endpoint", &Config::Endpoint},
    {"dashboard_addr", &Config::DashboardAddr},
    {"dashboard_token_file", &Config::DashboardTokenFile},
    {"state_file", &Config::StateFile},
    {"backpressure", &Config::Backpressure},
    {"log_format", &Config::LogFormat},
    {"ca_file", &Config::CAFile},
    {"client_cert_file", &Config::ClientCertFile},
    {"client_key_file", &Config::ClientKeyFile},
    {"client_key_password_file", &Config::ClientKeyPasswordFile},
    {"tls_server_name", &Config::TLSServerName},
    {"bearer_token_file", &Config::BearerTokenFile},
    {"password_file", &Config::PasswordFile},
};

const PlainKey<int64_t> kIntKeys[] = {
    {"poll_interval_ms", &Config::PollIntervalMs},
    {"line_queue_size", &Config::LineQueueSize},
    {"batch_interval_sec", &Config::BatchIntervalSec},
    {"batch_queue_size", &Config::BatchQueueSize},
    {"http_timeout_ms", &Config::HTTPTimeoutMs},
    {"retry_max", &Config::RetryMax},
    {"retry_base_ms", &Config::RetryBaseMs},
    {"retry_max_ms", &Config::RetryMaxMs},
    {"dashboard_max_connections", &Config::DashboardMaxConnections},
    {"max_files", &Config::MaxFiles},
};

const PlainKey<bool> kBoolKeys[] = {
    {"start_at_end", &Config::StartAtEnd},
    {"gzip", &Config::Gzip},
    {"retry_jitter", &Config::RetryJitter},
    {"file_metrics", &Config::FileMetrics},
};

// The field of `cfg` that the folded key `f` names in `keys`, or null.
template <class T, size_t N>
T* plainField(Config& cfg, const PlainKey<T> (&keys)[N], std::string_view f) {
  for (const auto& k : keys) {
    if (f == k.name) return &(cfg.*k.field);
  }
  return nullptr;
}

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
    if (inEntry()) {
      if (depth == 3 && entryKey == "labels") return true;
      return entryError("expected a string for \"" + entryKey + "\"");
    }
    if (inHeaders()) return typeError("headers");
    if (depth == 1 && field != Field::kNone) {
      if (field == Field::kLogs) {
        cfg.Logs.clear();
        cfg.LogLabels.clear();
      }
      if (field == Field::kExclude) cfg.Exclude.clear();
      if (field == Field::kHeaders) cfg.Headers.clear();
      field = Field::kNone;
    } else if (inLogs()) {
      list().emplace_back();
      if (field == Field::kLogs) cfg.LogLabels.emplace_back();
    }
    return true;
  }
  bool boolean(bool v) override {
    mark();
    if (inEntry()) return entryError("expected a string for \"" + entryKey + "\"");
    if (inLogs()) return typeError(listKey);
    if (inHeaders()) return typeError("headers");
    if (depth == 1 && field != Field::kNone) {
      if (field != Field::kBool) return typeError(curKey);
      *boolField = v;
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
  bool number_float(number_float_t, const string_t& raw) override {
    mark();
    return numberError(raw);
  }
  bool string(string_t& v) override {
    mark();
    if (inEntry()) return entryString(v);
    if (inLogs() && field == Field::kExclude) {
      list().push_back(v);
      return true;
    }
    if (inLogs()) {
      if (Status bad = checkLogPath(v); !bad.ok()) return fail(bad.message());
      cfg.Logs.push_back(v);
      cfg.LogLabels.emplace_back();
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
      if (stringField == &cfg.LogFormat && v != "text" && v != "json") {
        return fail("field \"" + curKey + "\" must be \"text\" or \"json\", not " + quoteJSON(v));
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
    if (inEntry()) {
      if (depth != 3 || entryKey != "labels" || labelsObject) {
        return entryError("expected a string for \"" + entryKey + "\"");
      }
      labelsObject = true;
      entryLabels.clear();
      ++depth;
      return true;
    }
    if (inLogs() && field == Field::kLogs) {
      // {"path": ..., "labels": {...}}: one entry with the labels of its source.
      entryObject = true;
      entryPath.reset();
      entryLabels.clear();
      entryKey.clear();
      ++depth;
      return true;
    }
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
    if (labelsObject && depth == 3) {
      labelsObject = false;
      return true;
    }
    if (entryObject && depth == 2) {
      entryObject = false;
      return endEntry();
    }
    if (headersObject && depth == 1) {
      headersObject = false;
      field = Field::kNone;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    mark();
    if (inEntry()) return entryError("expected a string for \"" + entryKey + "\"");
    if (inLogs()) return typeError(listKey);
    if (inHeaders()) return typeError("headers");
    if (depth == 0) return typeError("");
    if (depth == 1 && field != Field::kNone) {
      if (field != Field::kLogs && field != Field::kExclude) return typeError(curKey);
      listKey = field == Field::kLogs ? "logs" : "exclude";
      list().clear();
      if (field == Field::kLogs) cfg.LogLabels.clear();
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
    if (labelsObject && depth == 4) {
      labelName = k;
      return true;
    }
    if (entryObject && depth == 3) {
      if (k != "path" && k != "labels") {
        return entryError("unknown member " + quoteJSON(k) + " (an entry has \"path\" and \"labels\")");
      }
      entryKey = k;
      return true;
    }
    if (inHeaders()) headerName = k;
    if (depth != 1) return true;
    curKey = k;
    std::string f = FoldConfigKey(k);
    intField = nullptr;
    stringField = nullptr;
    boolField = nullptr;
    field = Field::kNone;
    if (f == "logs") field = Field::kLogs;
    else if (f == "exclude") field = Field::kExclude;
    else if ((stringField = plainField(cfg, kStringKeys, f))) field = Field::kString;
    else if ((intField = plainField(cfg, kIntKeys, f))) field = Field::kInt;
    else if ((boolField = plainField(cfg, kBoolKeys, f))) field = Field::kBool;
    else if (f == "headers") field = Field::kHeaders;
    // Keys read by the classification layer around this handler are known too.
    const bool known = isKnownConfigKey(f);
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
    // The decoder adds "; last read: '...'", the text it was reading: that may
    // be a password in an endpoint, so nothing after it is passed on.
    if (size_t echo = reason.find("; last read:"); echo != std::string::npos) reason.resize(echo);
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
  // Inside an entry object of "logs", or its "labels".
  bool inEntry() const { return entryObject && depth >= 3; }

  // How an error names the entry being read: its place in the list, and its
  // path once known.
  std::string entryName() const {
    std::string n = "logs entry " + std::to_string(cfg.Logs.size() + 1);
    if (entryPath) n += " (" + quoteJSON(*entryPath) + ")";
    return n;
  }
  bool entryError(const std::string& what) { return fail(entryName() + ": " + what); }

  Status checkLogPath(const std::string& v) const {
    if (v.find('\0') != std::string::npos) {
      return Status::Error("log path " + quoteJSON(v) + " contains a NUL byte");
    }
    if (replacedHere()) return Status::Error("log path " + quoteJSON(v) + " is not valid UTF-8");
    return Status();
  }
  // Whether the value being read held bytes that were not UTF-8.
  bool replacedHere() const {
    for (size_t at : replaced) {
      if (at >= valueStart && at < *reach) return true;
    }
    return false;
  }

  bool entryString(const std::string& v) {
    if (labelsObject && depth == 4) {
      const std::string shown = "label " + quoteJSON(labelName);
      if (std::string why = labelNameProblem(labelName); !why.empty()) {
        return entryError(shown + ": the name " + why);
      }
      for (const auto& [n, _] : entryLabels) {
        if (n == labelName) return entryError(shown + " given twice");
      }
      if (replacedHere()) return entryError(shown + ": the value is not valid UTF-8");
      if (v.empty()) return entryError(shown + ": the value is empty");
      if (v.size() > kMaxLabelValueBytes) {
        return entryError(shown + ": the value is longer than " +
                          std::to_string(kMaxLabelValueBytes) + " bytes");
      }
      if (entryLabels.size() == kMaxEntryLabels) {
        return entryError(shown + ": more than " + std::to_string(kMaxEntryLabels) +
                          " labels");
      }
      entryLabels.emplace_back(labelName, v);
      return true;
    }
    if (depth == 3 && entryKey == "path") {
      if (Status bad = checkLogPath(v); !bad.ok()) return entryError(bad.message());
      entryPath = v;
      return true;
    }
    return entryError("expected an object of strings for \"labels\"");
  }

  bool endEntry() {
    if (!entryPath) return entryError("no \"path\"");
    std::sort(entryLabels.begin(), entryLabels.end());
    if (std::find(labelSets.begin(), labelSets.end(), entryLabels) == labelSets.end()) {
      // The first of them is the source with no labels, which is not counted.
      if (labelSets.size() > kMaxSources) {
        return entryError("more than " + std::to_string(kMaxSources) + " sources");
      }
      labelSets.push_back(entryLabels);
    }
    cfg.Logs.push_back(*entryPath);
    cfg.LogLabels.push_back(std::move(entryLabels));
    entryLabels.clear();
    return true;
  }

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

  bool integer(int64_t v) {
    if (inEntry()) return entryError("expected a string for \"" + entryKey + "\"");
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

  // `fraction`: the text of a number with a fraction or an exponent, which no
  // integer key takes; empty for a whole number out of range.
  bool numberError(std::string_view fraction = {}) {
    if (depth == 0) return typeError("");
    if (inEntry()) return entryError("expected a string for \"" + entryKey + "\"");
    if (inLogs()) return typeError(listKey);
    if (inHeaders()) return typeError("headers");
    if (depth == 1 && field != Field::kNone) {
      if (field != Field::kInt) return typeError(curKey);
      if (!fraction.empty()) {
        return fail("expected a whole number for " + quoteJSON(curKey) + ", not " +
                    std::string(fraction));
      }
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
  bool entryObject = false;
  bool labelsObject = false;
  std::string entryKey;
  std::optional<std::string> entryPath;
  EntryLabels entryLabels;
  std::string labelName;
  std::vector<EntryLabels> labelSets = {EntryLabels{}};  // the distinct ones so far
  std::string listKey = "logs";
  std::string curKey;
};

}  // namespace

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
  // Without a labelled entry the record stays as it always was.
  if (std::all_of(cfg.LogLabels.begin(), cfg.LogLabels.end(),
                  [](const EntryLabels& l) { return l.empty(); })) {
    cfg.LogLabels.clear();
  }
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

}  // namespace quellan
