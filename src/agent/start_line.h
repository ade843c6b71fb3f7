// The one line a start writes before anything runs: which build, which
// configuration, how much it follows and where the batches go.
#pragma once

#include <string>

#include "config/config.h"

namespace quellan {

// What the start line says of `cfg`, read from `configPath` ("" without -config).
struct StartFacts {
  std::string Version;     // "<version> (<commit>)"
  std::string ConfigPath;  // "" without -config
  size_t Entries = 0;      // entries of logs
  size_t Files = 0;        // distinct files they name at this moment
  std::string Endpoint;    // as shown: no password; "" when blank
};

StartFacts startFacts(const Config& cfg, const std::string& configPath);

// "quellan 1.4.0 (abc1234) starting: config /etc/quellan/config.json, 2 log
// entries naming 3 files, endpoint http://127.0.0.1:9000/ingest".
std::string startLineText(const StartFacts& f);

// Logs the start line, with the facts as fields in the JSON style.
void LogStartLine(const Config& cfg, const std::string& configPath);

}  // namespace quellan
