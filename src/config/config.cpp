// The configuration record's defaults, its delivery rules and its clamps.
#include "config/config.h"

#include <limits>
#include <string_view>

#include "base/text.h"
#include "deliver/shipper.h"

namespace quellan {

Config defaultConfig() { return Config{}; }

SourceTable sourceTable(const Config& cfg) {
  SourceTable t;
  t.Sources.emplace_back();
  bool any = false;
  for (const auto& l : cfg.LogLabels) any = any || !l.empty();
  if (!any) return t;
  t.EntrySource.reserve(cfg.Logs.size());
  for (size_t i = 0; i < cfg.Logs.size(); ++i) {
    const EntryLabels& l = i < cfg.LogLabels.size() ? cfg.LogLabels[i] : t.Sources[0];
    size_t at = 0;
    while (at < t.Sources.size() && t.Sources[at] != l) ++at;
    if (at == t.Sources.size()) t.Sources.push_back(l);
    t.EntrySource.push_back(static_cast<uint16_t>(at));
  }
  return t;
}

std::string labelNameProblem(std::string_view name) {
  if (name.empty()) return "is empty";
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!alpha(name[0])) return "must start with a letter or '_'";
  for (char c : name) {
    if (!alpha(c) && !digit(c)) return "may hold only letters, digits and '_'";
  }
  if (name.starts_with("__")) return "must not start with \"__\"";
  for (std::string_view r : kReservedLabels) {
    if (name == r) return "is set by the agent itself";
  }
  return "";
}

namespace {
bool isTokenChar(unsigned char c) {
  static const std::string_view extra = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         extra.find(static_cast<char>(c)) != std::string_view::npos;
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
    if (value.size() > kMaxHeaderValueBytes) {
      return Status::Error("headers: value of \"" + shown + "\" is longer than " +
                           std::to_string(kMaxHeaderValueBytes) + " bytes");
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
  if (!cfg.ClientKeyPasswordFile.empty() && cfg.ClientKeyFile.empty()) {
    return Status::Error("client_key_password_file needs client_key_file");
  }
  for (unsigned char c : cfg.TLSServerName) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '.';
    if (!ok) return Status::Error("tls_server_name must be a host name");
  }
  return Status();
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

}  // namespace quellan
