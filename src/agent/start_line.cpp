/*
 * Gathers the facts of a start into one struct, then renders that struct both as a sentence and as
 * log fields, so the two agree on every count and path.
 */
#include "agent/start_line.h"

#include <set>

#include "agent/config_check.h"
#include "agent/version.h"
#include "base/log.h"
#include "deliver/shipper.h"

namespace quellan {

StartFacts startFacts(const Config& cfg, const std::string& configPath) {
  StartFacts f;
  f.Version = versionNumber();
  f.ConfigPath = configPath;
  f.Entries = cfg.Logs.size();
  // A file that two entries name is followed once.
  std::set<std::string> files;
  for (const auto& entry : cfg.Logs) {
    // Paths are compared as text, and the set drops repeats: two entries that both match
    // /var/log/a.log give Entries 2 but Files 1.
    for (auto& p : matchesNow(cfg, entry)) files.insert(std::move(p));
  }
  f.Files = files.size();
  // A blank endpoint leaves the field empty, which startLineText relies on to print its "none"
  // wording.
  if (!stringsEmpty(cfg.Endpoint)) f.Endpoint = displayEndpoint(cfg.Endpoint);
  return f;
}

std::string startLineText(const StartFacts& f) {
  auto count = [](size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  return "quellan " + f.Version + " starting: config " +
         (f.ConfigPath.empty() ? std::string("none (no -config)") : f.ConfigPath) + ", " +
         count(f.Entries, "log entry", "log entries") + " naming " +
         count(f.Files, "file", "files") + ", endpoint " +
         (f.Endpoint.empty() ? std::string("none (batches counted, not posted)") : f.Endpoint);
}

void LogStartLine(const Config& cfg, const std::string& configPath) {
  const StartFacts f = startFacts(cfg, configPath);
  // An empty path or endpoint stays "" in the fields; only the text spells out "none".
  LogLine(LogLevel::kInfo, startLineText(f),
          {{"version", f.Version},
           {"config", f.ConfigPath},
           {"entries", f.Entries},
           {"files", f.Files},
           {"endpoint", f.Endpoint}});
}

}  // namespace quellan
