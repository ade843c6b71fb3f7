// The configuration record: every key with its default, the rules its values
// must keep to, and the clamped values it hands to each component. The file's
// decoder (decoder.h) and the command line (command_line.h) fill it.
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

// The labels of one entry of "logs", sorted by name; empty: the source with no labels.
using EntryLabels = std::vector<std::pair<std::string, std::string>>;

// What labels may be: Prometheus's names, none the agent sets itself.
inline constexpr size_t kMaxEntryLabels = 16;
inline constexpr size_t kMaxLabelValueBytes = 256;
inline constexpr size_t kMaxSources = 256;
inline constexpr std::string_view kReservedLabels[] = {"level", "class",  "keyword", "le",
                                                       "result", "state", "path"};

struct Config {
  std::vector<std::string> Logs;
  // Per entry of Logs, its labels; empty when no entry has labels (so that
  // every document stays as it was), else one set per entry.
  std::vector<EntryLabels> LogLabels;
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
  // How log lines are written: "text" (dated lines, the default) or "json"
  // (one object a line, for journald, Kubernetes and log shippers).
  std::string LogFormat = "text";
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
  std::string ClientKeyPasswordFile;                         // "client_key_password_file"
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

// The sources of a configuration: the distinct label sets of its entries.
// Source 0 is always the one with no labels; the others follow in the order
// their first entry is listed.
struct SourceTable {
  std::vector<EntryLabels> Sources;  // never empty
  std::vector<uint16_t> EntrySource;  // per entry of Logs; empty when no entry has labels
  bool Labelled() const { return Sources.size() > 1; }
};
SourceTable sourceTable(const Config& cfg);

// Why `name` cannot be a label name, or "" when it can.
std::string labelNameProblem(std::string_view name);

// The delivery settings that cannot work, as a load error: a CR or LF in the
// endpoint, an unsafe or duplicated header, a key file without its
// certificate, or two sources for one credential.
Status checkDelivery(const Config& cfg);

// The longest value of one configured header: gateways refuse far less.
inline constexpr size_t kMaxHeaderValueBytes = 8192;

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
  int64_t MaxTopErrors = kMaxTopErrors;
  std::chrono::nanoseconds ReadHeaderTimeout = std::chrono::seconds(3);
  size_t DashboardMaxConnections = 1024;
  bool PauseOnFull = false;  // backpressure "pause"
};

Handover handOver(const Config& cfg);

}  // namespace quellan
