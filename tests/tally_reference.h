// The counting the aggregator must reproduce, written the plain way: one
// registry call per line, in line order. Classification and aggregator tests
// compare bulk counting with it on corpus lines with the hard cases mixed in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "classify/tally.h"
#include "corpus.h"
#include "pipeline/metrics.h"
#include "classify/parser.h"

namespace quellan::reference {

// Corpus lines with the cases a tally can get wrong mixed in: blank lines,
// repeated and mixed-case keywords, marker levels, the long-s keyword, bytes
// that are not UTF-8.
inline std::vector<std::string> Input(size_t n, uint64_t seed) {
  std::vector<std::string> lines = corpus::RealisticLines(n, seed);
  const std::vector<std::string> odd = {
      "",
      " \t ",
      "Timeout; retry failed; TIMEOUT again",
      "DEBUG PANIC: connection refused",
      "x ERR something",
      "a WRN b ERR c",
      "conn refu\xC5\xBF"
      "ed by peer",
      "peer 192.168.1.7 gone",
      "\xFF\xFE broken WARNING bytes 503",
      "GET / 200 took=0ms",
      "latency=9223372036854775808ms wraps negative",
  };
  for (size_t i = 0; i < lines.size(); i += 37) lines[i] = odd[(i / 37) % odd.size()];
  return lines;
}

// The per-line increments, one registry call each, in line order: the
// aggregator's counting before it counted in bulk. The latencies, which have no
// per-line increment, are recorded one by one and applied at the end.
inline void CountPerLine(Metrics& m, const std::vector<std::string>& lines) {
  ParsedLine p;
  LineTally latencies;
  for (const std::string& line : lines) {
    if (ParseLine(line, p) && p.HasLatency && p.LatencyMs >= 0) {
      latencies.Latency.Record(static_cast<uint64_t>(p.LatencyMs));
    }
    m.IncLines(1);
    if (!ParseLine(line, p)) {
      m.IncParseErrors(1);
      continue;
    }
    m.IncLevel(p.Level, 1);
    if (p.HTTPCode > 0) m.IncHTTP(p.HTTPCode, 1);
    m.IncErrKW(std::span<const std::string_view>(p.ErrKW));
  }
  m.ApplyTally(latencies);
}

struct Counts {
  CountMap Counters, Levels, HTTP, ErrKW;
  LatencySummary Latency;
  std::array<uint64_t, LatencyHistogram::kExportBoundsMs.size()> LatencyAtMost{};
  bool operator==(const Counts&) const = default;
};

inline Counts Read(const Metrics& m) {
  Snapshot s = m.Snapshot("", "", "", 1000);
  Counts c{s.Counters, s.Levels, s.HTTP, {}, s.Latency, s.LatencyAtMost};
  for (const KV& kv : *s.TopErrors) c.ErrKW[kv.Key] = kv.Value;
  return c;
}

}  // namespace quellan::reference
