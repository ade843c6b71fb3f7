// The effective configuration: defaults, overlaid by a JSON file, overlaid by the
// command line; and the values it hands to each component after clamping.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classify/line_rules.h"
#include "config/remote_write_keys.h"
#include "base/status.h"

namespace quellan {

struct Config {
  std::vector<std::string> Logs;
  std::string Endpoint = "http://127.0.0.1:9000/ingest";
  std::string DashboardAddr = ":8080";
  bool StartAtEnd = true;
  int64_t PollIntervalMs = 250;
  int64_t LineQueueSize = 5000;
  int64_t BatchIntervalSec = 5;
  int64_t BatchQueueSize = 200;
  int64_t HTTPTimeoutMs = 5000;
  int64_t RetryMax = 5;
  int64_t RetryBaseMs = 500;
  int64_t RetryMaxMs = 30000;
  // Where positions are kept across restarts; empty: nowhere, nothing is written.
  std::string StateFile;
  // A line that finds the line queue full: "drop" it (counted), or "pause" the
  // file until there is room.
  std::string Backpressure = "drop";
  // Patterns of files that the entries of Logs must not follow.
  std::vector<std::string> Exclude;
  // Most files followed through patterns; <= 0 means 4096.
  int64_t MaxFiles = 4096;
  // Classification beyond the built-in rules; every key absent by default.
  LineRuleKeys Rules;
  // Connections the dashboard serves at once; further ones are closed at accept.
  int64_t DashboardMaxConnections = 1024;
  // A file holding the bearer token the dashboard's data routes require; empty: none.
  std::string DashboardTokenFile;

  // Delivery to an ingest gateway; all unset keeps the plain exchange.
  std::string CAFile;                                        // "ca_file"
  std::string ClientCertFile;                                // "client_cert_file"
  std::string ClientKeyFile;                                 // "client_key_file"
  std::string TLSServerName;                                 // "tls_server_name"
  std::vector<std::pair<std::string, std::string>> Headers;  // "headers", in file order
  std::string BearerTokenFile;                               // "bearer_token_file"
  std::string PasswordFile;                                  // "password_file"
  bool Gzip = false;                                         // "gzip"
  bool RetryJitter = false;                                  // "retry_jitter"
  // Prometheus Remote Write targets ("remote_write"); none by default.
  std::vector<RemoteWriteTarget> RemoteWrite;
  // Per-file series on "/metrics"; off because a pattern can match thousands of files.
  bool FileMetrics = false;  // "file_metrics"

  bool operator==(const Config&) const = default;
};

Config defaultConfig();

// A file larger than this is refused rather than read.
inline constexpr int64_t kMaxConfigBytes = 16 << 20;

// Reads and decodes the file at `path` over the defaults; the empty path gives
// the defaults. On failure the Config is not to be used. A decode error reads
// "<path>:<line>:<column>: <reason>". Each key that names no field adds one
// line to `notes` when given.
std::pair<Config, Status> loadConfig(const std::string& path,
                                     std::vector<std::string>* notes = nullptr);

// Decodes JSON text over `cfg` (the decode step of loadConfig). Errors read
// "<line>:<column>: <reason>".
Status decodeConfig(std::string_view text, Config& cfg, std::vector<std::string>* notes = nullptr);

// The closest known key within two edits of `key`, or the empty text.
std::string suggestKey(std::string_view key);

// The delivery settings that cannot work, as a load error: a CR or LF in the
// endpoint, an unsafe or duplicated header, a key file without its
// certificate, or two sources for one credential.
Status checkDelivery(const Config& cfg);
// A member name of the file in the form keys are matched in (letter case
// ignored, long s and Kelvin sign folded as well).
std::string FoldConfigKey(std::string_view k);

// Splits at ",", trims Unicode white space, drops empty pieces.
std::vector<std::string> splitCSV(std::string_view s);

// Lexical cleaning of a slash-separated path: repeated separators, "." and ".."
// elements, a trailing "/". The empty path gives ".".
std::string cleanPath(std::string_view p);

// `p` made absolute against `cwd` and cleaned; with an empty cwd a relative
// path is returned unchanged. The empty entry becomes the working directory.
std::string absPath(std::string_view p, std::string_view cwd);

// The command line. Parsing stops at the first non-option, a lone "-" or after "--".
struct CommandLine {
  std::string ConfigPath;
  std::string Logs;
  std::string Endpoint;
  std::string Addr;
};

// kVersion: -version was given (and nothing else ended the parse): print the
// version and exit.
enum class ParseOutcome { kOk, kHelp, kError, kVersion };

struct ParseResult {
  ParseOutcome Outcome = ParseOutcome::kOk;
  CommandLine Values;
  std::string Error;   // the one line naming the problem, for kError
  bool Check = false;  // -check: print the effective configuration and its problems
  // Where the options ended (the first non-option, "-" or "--") and the
  // arguments from there on, which are ignored.
  std::string StoppedAt;
  std::vector<std::string> Ignored;
};

ParseResult parseCommandLine(const std::vector<std::string>& args);

// The usage listing for the program named `argv0`, as written to standard error.
std::string usageText(std::string_view argv0);

// Applies the three overrides in the order -logs, -endpoint, -addr.
void applyOverrides(Config& cfg, const CommandLine& cl);

// How many error keywords a snapshot lists: in every batch and on every
// dashboard route.
inline constexpr int64_t kMaxTopErrors = 8;

// The configured values as the components receive them, each clamp applied and
// every duration saturated at half the 64-bit nanosecond range (about 146
// years), so that a deadline of now + d cannot wrap.
struct Handover {
  std::chrono::nanoseconds PollInterval{0};
  size_t LineQueueCapacity = 1;
  size_t BatchQueueCapacity = 1;
  std::chrono::nanoseconds Every{0};
  std::chrono::nanoseconds SeriesStep{0};
  int64_t SeriesCapacity = 240;
  std::chrono::nanoseconds HTTPTimeout{0};
  int64_t RetryMax = 0;
  std::chrono::nanoseconds RetryBase{0};
  std::chrono::nanoseconds RetryCap{0};
  int64_t MaxLineBytes = 1048576;
  bool DropOnFull = true;
  int64_t MaxTopErrors = kMaxTopErrors;
  std::chrono::nanoseconds ReadHeaderTimeout = std::chrono::seconds(3);
  size_t DashboardMaxConnections = 1024;
  bool PauseOnFull = false;  // backpressure "pause"
};

// The one log line about ignored arguments, or the empty text when there are none.
std::string ignoredArgumentsLine(const ParseResult& cl);

// Reads the dashboard's bearer token from `path` (surrounding white space
// removed); an unreadable or empty file is an error that names the path.
Status readTokenFile(const std::string& path, std::string& token);

Handover handOver(const Config& cfg);

}  // namespace quellan
