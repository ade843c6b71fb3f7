// The effective configuration: defaults, a JSON file, command-line overrides,
// absolute log paths, and the clamped values handed to the components.
#include "config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "sender.h"
#include "config_rules.h"
#include "text.h"

namespace quellan {

// Builds the settings in layers, each laid over the last: the defaults, the JSON file, then the
// command line. loadConfig reads the file and hands its text to decodeConfig, whose event handler
// writes each value into the Config as it is met, so a decode that fails halfway leaves the
// earlier values in place. checkDelivery then looks for header, credential and TLS settings that
// contradict each other. parseCommandLine collects option values without touching a Config;
// applyOverrides copies in those that are not blank, so it belongs after loadConfig. handOver
// comes last, since it derives clamped values from whatever the Config then holds.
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
      // With the loop's own ++i this steps over both bytes of the letter. substr clips at the end
      // of the key, so a sequence cut short there does not match and its bytes are copied as they
      // are.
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

// Where the value after the current top-level key goes. kInt, kText and kBool each stand for
// several keys, told apart by the pointer that key() sets with them; kNone marks an unknown key,
// whose value is passed over whatever its type.
enum class Field { kNone, kLogs, kExclude, kEndpoint, kDashboardAddr, kStartAtEnd, kInt, kStateFile, kBackpressure, kText, kBool, kHeaders };

// Events arrive in text order, so the last occurrence of a key wins by itself.
// The parser itself is iterative; this handler only counts depth, so deeply
// nested input cannot exhaust the stack.
class ConfigSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ConfigSax(Config& c) : cfg(c) {}
  // Set before a handler returns false, which stops the parse; decodeConfig turns it into the
  // returned Status.
  std::string error;

  // A null empties a list or the headers but leaves any other known setting at the value it had.
  // As the whole document it is accepted and changes nothing.
  bool null() override {
    if (inHeaders()) return typeError("null", "headers");
    if (depth == 1 && field != Field::kNone) {
      if (field == Field::kLogs) cfg.Logs.clear();
      if (field == Field::kExclude) cfg.Exclude.clear();
      if (field == Field::kHeaders) cfg.Headers.clear();
      field = Field::kNone;
    } else if (inLogs()) {
      // A null inside a list becomes an empty string, so the element keeps its place.
      list().emplace_back();
    }
    return true;
  }
  // Like the other value handlers, this tests the containers first, then a known key at depth 1,
  // then a bare value as the whole document. What is left belongs to an unknown key or lies deeper
  // inside one, and is accepted and ignored.
  bool boolean(bool v) override {
    if (inLogs()) return typeError("bool", listKey);
    if (inHeaders()) return typeError("bool", "headers");
    if (depth == 1 && field != Field::kNone) {
      if (field == Field::kBool) {
        *boolField = v;
        field = Field::kNone;
        return true;
      }
      if (field != Field::kStartAtEnd) return typeError("bool", curKey);
      cfg.StartAtEnd = v;
      field = Field::kNone;
    } else if (depth == 0) {
      return typeError("bool", "");
    }
    return true;
  }
  bool number_integer(number_integer_t v) override { return integer(v, true); }
  bool number_unsigned(number_unsigned_t v) override {
    // Values above 9223372036854775807 do not fit the int64_t settings, and the cast below would
    // turn them negative; they are reported with their digits instead.
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      return numberError(std::to_string(v));
    }
    return integer(static_cast<int64_t>(v), true);
  }
  // Takes fractions, exponents and integers too large for 64 bits. 1e3 is therefore refused for an
  // integer setting although its value is whole. The source text s is used so that the message
  // shows the number as it was written.
  bool number_float(number_float_t, const string_t& s) override { return numberError(s); }
  bool string(string_t& v) override {
    if (inLogs()) {
      list().push_back(v);
      return true;
    }
    if (inHeaders()) {
      // Appended without looking for an earlier entry of that name: a header given twice in one
      // object stays in the list twice, and checkDelivery rejects it.
      cfg.Headers.emplace_back(headerName, v);
      return true;
    }
    if (depth == 1 && field != Field::kNone) {
      switch (field) {
        case Field::kEndpoint: cfg.Endpoint = v; break;
        case Field::kDashboardAddr: cfg.DashboardAddr = v; break;
        case Field::kText: *textField = v; break;
        case Field::kStateFile: cfg.StateFile = v; break;
        case Field::kBackpressure:
          // Checked here, while the key's own spelling is at hand for the message. The comparison
          // is exact, so "Pause" is refused even though key names ignore case.
          if (v != "drop" && v != "pause") {
            error = "field \"" + curKey + "\" must be \"drop\" or \"pause\", not \"" + v + "\"";
            return false;
          }
          cfg.Backpressure = v;
          break;
        // Known keys that want a list, a number, a boolean or an object end up here; a quoted "5"
        // is not converted for an integer setting.
        default: return typeError("string", curKey);
      }
      field = Field::kNone;
    } else if (depth == 0) {
      return typeError("string", "");
    }
    return true;
  }
  // JSON text has no binary values; the interface requires the method all the same.
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (inLogs()) return typeError("object", listKey);
    if (inHeaders()) return typeError("object", "headers");
    if (depth == 1 && field != Field::kNone) {
      if (field != Field::kHeaders) return typeError("object", curKey);
      // A second "headers" object replaces the first rather than adding to it, in line with the
      // last occurrence of a key winning.
      cfg.Headers.clear();
      headersObject = true;
    }
    // Counted for ignored objects too. The contents of an unknown key's object then sit at depth 2
    // or more, where a nested "endpoint" is not mistaken for the top-level one.
    ++depth;
    return true;
  }
  bool end_object() override {
    --depth;
    // depth has already dropped, so 1 means that the headers object itself has just closed. The
    // flag and field are reset together, before the next top-level key.
    if (headersObject && depth == 1) {
      headersObject = false;
      field = Field::kNone;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (inLogs()) return typeError("array", listKey);
    if (inHeaders()) return typeError("array", "headers");
    if (depth == 0) return typeError("array", "");
    if (depth == 1 && field != Field::kNone) {
      if (field != Field::kLogs && field != Field::kExclude) return typeError("array", curKey);
      listKey = field == Field::kLogs ? "logs" : "exclude";
      // field must be set before list() is called, as it picks the target. Clearing here makes a
      // repeated "logs" replace the earlier list, and "logs": [] leave it empty.
      list().clear();
      logsArray = true;
    }
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    // field stays at kLogs or kExclude for as long as the array is open, because list() reads it
    // for each element; only the closing bracket resets it.
    if (logsArray && depth == 1) {
      logsArray = false;
      field = Field::kNone;
    }
    return true;
  }
  bool key(string_t& k) override {
    // Header names are kept as written and must be stored before the depth test below, since they
    // arrive at depth 2.
    if (inHeadersKey()) headerName = k;
    if (depth != 1) return true;
    // The unfolded spelling is kept for error messages, so that they show the key as the user
    // typed it.
    curKey = k;
    std::string f = foldKey(k);
    // All three targets are cleared for each key, so that no pointer from an earlier key is left
    // when this one is unknown or of another kind.
    intField = nullptr;
    textField = nullptr;
    boolField = nullptr;
    field = Field::kNone;
    if (f == "logs") field = Field::kLogs;
    else if (f == "exclude") field = Field::kExclude;
    else if (f == "endpoint") field = Field::kEndpoint;
    else if (f == "dashboard_addr") field = Field::kDashboardAddr;
    else if (f == "start_at_end") field = Field::kStartAtEnd;
    else if (f == "state_file") field = Field::kStateFile;
    else if (f == "backpressure") field = Field::kBackpressure;
    else if ((intField = intFieldFor(f))) field = Field::kInt;
    else if ((textField = textFieldFor(f))) field = Field::kText;
    else if ((boolField = boolFieldFor(f))) field = Field::kBool;
    else if (f == "headers") field = Field::kHeaders;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // An error that a handler has already worded is more precise than the parser's, so it is kept.
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  // Inside the array of "logs" or "exclude".
  bool inLogs() const { return logsArray && depth == 2; }
  // Meaningful only while field is kLogs or kExclude; any other value gives Logs.
  std::vector<std::string>& list() { return field == Field::kExclude ? cfg.Exclude : cfg.Logs; }
  bool inHeaders() const { return headersObject && depth == 2; }
  bool inHeadersKey() const { return inHeaders(); }

  // Returns null for a name that is not a text setting, which lets key() try the next kind. f must
  // already be folded, as the comparisons are in lower case. A new text setting needs just a line
  // here, likewise for the boolean and integer lookups below.
  std::string* textFieldFor(const std::string& f) {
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
    return nullptr;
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
    if (f == "max_files") return &cfg.MaxFiles;
    return nullptr;
  }

  // Stores the number as given, negative or zero included; the lower limits are applied later, in
  // handOver.
  bool integer(int64_t v, bool) {
    if (inLogs()) return typeError("number", listKey);
    if (inHeaders()) return typeError("number", "headers");
    if (depth == 1 && field != Field::kNone) {
      if (field != Field::kInt) return typeError("number", curKey);
      *intField = v;
      field = Field::kNone;
    } else if (depth == 0) {
      return typeError("number", "");
    }
    return true;
  }

  // Refuses a number that no int64_t can hold exactly. The order of the tests decides the message:
  // in a list or for a non-integer setting the type is at fault, and only an integer setting gets
  // the one about the range. Under an unknown key the number is ignored.
  bool numberError(const std::string& text) {
    if (depth == 0) return typeError("number", "");
    if (inLogs()) return typeError("number", listKey);
    if (inHeaders()) return typeError("number", "headers");
    if (depth == 1 && field != Field::kNone) {
      if (field != Field::kInt) return typeError("number", curKey);
      error = "cannot decode number " + text + " into field \"" + curKey +
              "\": want an integer within the signed 64-bit range";
      return false;
    }
    return true;
  }

  // An empty k means the value stood alone as the whole document. Returns false so that callers
  // can write "return typeError(...)" and stop the parse with it.
  bool typeError(const std::string& got, const std::string& k) {
    if (k.empty()) error = "cannot decode " + got + " as the configuration: want an object";
    else error = "cannot decode " + got + " into field \"" + k + "\"";
    return false;
  }

  Config& cfg;
  // Number of containers open: 0 outside the document's object, 1 among its keys, 2 inside a list
  // or the headers.
  int depth = 0;
  // Set by key() and returned to kNone once the value has been taken, at the closing bracket for a
  // list or the headers.
  Field field = Field::kNone;
  int64_t* intField = nullptr;
  std::string* textField = nullptr;
  bool* boolField = nullptr;
  bool logsArray = false;
  bool headersObject = false;
  // The name from the latest key inside "headers", waiting for its value.
  std::string headerName;
  std::string listKey = "logs";
  std::string curKey;
};

}  // namespace

// Lets code outside the unnamed namespace fold keys the same way; decodeConfig passes it to
// RuleKeysSax, so both handlers agree on which spellings are equal.
std::string FoldConfigKey(std::string_view k) { return foldKey(k); }

Status decodeConfig(std::string_view text, Config& cfg) {
  std::string clean;
  // Bytes that are not UTF-8 are read as U+FFFD, as a lenient JSON decoder reads them.
  if (!isValidUTF8(text)) {
    clean = replaceInvalidUTF8(text);
    // text now points into clean, which is why clean is declared outside this block: it has to
    // live until the parse is over.
    text = clean;
  }
  ConfigSax sax(cfg);
  // Stands in front of sax and receives the parser's events, with cfg.Rules as its own target. Its
  // error is looked at first below.
  RuleKeysSax rules(sax, cfg.Rules, FoldConfigKey);
  // The final true asks for strict parsing: anything but white space after the document is an
  // error.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &rules,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok && !rules.error.empty()) return Status::Error(rules.error);
  if (!ok) return Status::Error(sax.error.empty() ? "invalid JSON" : sax.error);
  return Status();
}

std::pair<Config, Status> loadConfig(const std::string& path) {
  Config cfg = defaultConfig();
  // No path means no file was asked for: the defaults are returned as a success, without a run of
  // checkDelivery.
  if (path.empty()) return {cfg, Status()};
  std::ifstream f(path, std::ios::binary);
  if (!f) return {cfg, Status::Error("open " + path + ": " + std::strerror(errno))};
  struct stat st{};
  // On Linux a directory can be opened for reading and fails only when read. Testing for it here
  // gives the message "Is a directory" instead of an empty text that is then reported as bad JSON.
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return {cfg, Status::Error("read " + path + ": " + std::strerror(EISDIR))};
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return {cfg, Status::Error("read " + path + ": " + std::strerror(errno))};
  Status st2 = decodeConfig(ss.str(), cfg);
  if (st2.ok()) st2 = checkDelivery(cfg);
  return {cfg, st2};
}

namespace {
// The characters HTTP allows in a header name: letters, digits and the marks in extra. Spaces,
// colons, control characters and bytes from 0x80 up are not among them.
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

// Returns the first conflict found, or an OK status. It reads only the settings themselves: none
// of the named files is opened here.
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
    // Control characters become '?', so a name containing a line break cannot split the error
    // message over two lines.
    for (unsigned char c : name) shown.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    if (name.empty()) return Status::Error("headers: empty header name");
    for (unsigned char c : name) {
      if (!isTokenChar(c)) return Status::Error("headers: invalid header name \"" + shown + "\"");
    }
    for (unsigned char c : value) {
      // CR or LF would end the header early and let the rest of the value pass as further header
      // lines.
      if (c == '\r' || c == '\n' || c == '\0') {
        return Status::Error("headers: value of \"" + shown + "\" must not contain CR, LF or NUL");
      }
    }
    // Header names ignore case in HTTP, so both the list of owned names and the search for repeats
    // work on the lower-case form: "Host" is refused like "host", and "X-A" beside "x-a" counts as
    // given twice.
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
  // Any difference between the endpoint and its display form is taken to mean that it carries a
  // password.
  if (!cfg.BearerTokenFile.empty() && displayEndpoint(cfg.Endpoint) != cfg.Endpoint) {
    return Status::Error("bearer_token_file conflicts with the password in the endpoint");
  }
  // One-sided: a certificate without a key file passes, a key without a certificate does not.
  if (!cfg.ClientKeyFile.empty() && cfg.ClientCertFile.empty()) {
    return Status::Error("client_key_file needs client_cert_file");
  }
  // Empty is allowed, as the loop then has nothing to refuse. A colon is not, so a name with a
  // port such as "host:443" fails.
  for (unsigned char c : cfg.TLSServerName) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '.';
    if (!ok) return Status::Error("tls_server_name must be a host name");
  }
  return Status();
}

// Splits at commas, trims each piece and drops the blank ones: " a, ,b," gives "a" and "b". Empty
// text, or commas alone, gives an empty list. There is no quoting, so a path containing a comma
// cannot be written this way.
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

// Works on the text alone and never asks the file system, so symbolic links are not followed.
// "/a/./b//../c" becomes "/a/c", "a/.." becomes "." and a trailing slash is dropped.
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
      // ".." removes the element before it, unless that is itself a ".." that could not be
      // resolved. With nothing to remove, a relative path keeps it ("../../x" stays as it is),
      // while a rooted one drops it, as "/.." is "/".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(elem);
    } else {
      parts.push_back(elem);
    }
    // Steps past the slash. After the last element j is p.size(), so i ends one beyond it and the
    // loop stops.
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
  // Without a working directory there is nothing to resolve against; the path is returned
  // unchanged, not even cleaned.
  if (cwd.empty()) return std::string(p);
  std::string joined(cwd);
  if (!p.empty()) {
    joined.push_back('/');
    joined.append(p);
  }
  return cleanPath(joined);
}

namespace {
// One option that takes a value. The member pointer says which CommandLine field receives it, so
// parseCommandLine and usageText both work from the table and a new option needs only a row there.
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
  // out is written only on a match. "yes" or "tRUE" returns false and leaves it alone.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}
}  // namespace

// Options may have one dash or two, and a value may follow "=" or be the next argument. Parsing
// stops at the first argument that is not an option, and the rest are not looked at. An error or a
// help request returns at once, with the values collected so far still in the result.
ParseResult parseCommandLine(const std::vector<std::string>& args) {
  ParseResult r;
  bool version = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // a non-option or a lone dash
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the options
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
    if (name == kVersionOption) {
      // A boolean option, as in Go's flag package: no separate value argument.
      if (hasValue && !parseBool(value, version)) {
        r.Outcome = ParseOutcome::kError;
        r.Error = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
        return r;
      }
      if (!hasValue) version = true;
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
      // The next argument is taken whatever it looks like: "-logs -config" sets Logs to "-config".
      // The ++i keeps the loop from reading it again as an option.
      value = args[++i];
    }
    // A repeated option overwrites the earlier value.
    r.Values.*(def->value) = value;
  }
  // Decided after the loop, so a later bad option still reports its error, and "-version
  // -version=false" ends up not asking for the version.
  if (version) r.Outcome = ParseOutcome::kVersion;
  return r;
}

std::string usageText(std::string_view argv0) {
  std::string out = "Usage of " + std::string(argv0) + ":\n";
  for (const auto& o : kOptions) {
    out += "  -" + std::string(o.name) + " string\n    \t" + o.usage + "\n";
  }
  out += "  -" + std::string(kVersionOption) + "\n    \t" + std::string(kVersionUsage) + "\n";
  return out;
}

// A blank value counts as not given, so an override cannot clear a setting. Logs replaces the
// configured list as a whole and does not add to it.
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
  // Dividing the ceiling keeps the test itself from overflowing. With seconds the limit is
  // 4611686018: that value is multiplied out, and 4611686019 gives kMax. Only the upper end is
  // guarded, so callers must first raise value to zero or more, as handOver does with max64.
  if (value > kMax / nanosPerUnit) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(value * nanosPerUnit);
}
constexpr int64_t kMilli = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;
}  // namespace

// Turns the raw settings into values the components can use without checks of their own. Too small
// a number is raised to its floor, not rejected: a PollIntervalMs of 0 or -5 both give 50 ms.
Handover handOver(const Config& cfg) {
  Handover h;
  h.PollInterval = saturatingDuration(max64(50, cfg.PollIntervalMs), kMilli);
  // The clamp has to come before the cast, as a negative size would turn into a huge unsigned one.
  h.LineQueueCapacity = static_cast<size_t>(max64(1, cfg.LineQueueSize));
  h.BatchQueueCapacity = static_cast<size_t>(max64(1, cfg.BatchQueueSize));
  h.Every = saturatingDuration(max64(1, cfg.BatchIntervalSec), kSecond);
  // Tied to Every after clamping, so the two stay equal whatever was configured. With a
  // BatchIntervalSec of 10, the 240 steps below span 40 minutes.
  h.SeriesStep = h.Every;
  h.SeriesCapacity = 240;
  h.HTTPTimeout = saturatingDuration(max64(500, cfg.HTTPTimeoutMs), kMilli);
  // Zero is allowed here, unlike for the intervals and queue sizes; a negative count becomes zero.
  h.RetryMax = max64(0, cfg.RetryMax);
  h.RetryBase = saturatingDuration(max64(50, cfg.RetryBaseMs), kMilli);
  h.RetryCap = saturatingDuration(max64(100, cfg.RetryMaxMs), kMilli);
  h.PauseOnFull = cfg.Backpressure == "pause";
  return h;
}

}  // namespace quellan
