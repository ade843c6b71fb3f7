// The quellan_ metric families: one model of every series the agent exports,
// collected from a Snapshot, the reader's files and the queue figures, and
// rendered as the Prometheus text exposition. The same families are what a
// remote-write sender posts, so names, labels and values are decided here once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/metrics.h"

namespace quellan {

struct FileStatus;  // reader.h

struct Label {
  std::string Name;
  std::string Value;  // any bytes; the renderer escapes them and replaces bad UTF-8
  bool operator==(const Label&) const = default;
};
// In the order written: a source's labels first, then the family's own.
using LabelSet = std::vector<Label>;

enum class FamilyType { kCounter, kGauge, kHistogram };

struct Sample {
  // Appended to the family name: "" for counters and gauges; "_bucket", "_sum"
  // or "_count" for a histogram, whose buckets carry "le" as their last label.
  std::string Suffix;
  LabelSet Labels;
  double Value = 0;
  bool operator==(const Sample&) const = default;
};

struct Family {
  std::string Name;  // with the quellan_ prefix, in base units
  std::string Help;
  FamilyType Type = FamilyType::kGauge;
  std::vector<Sample> Samples;
};

// One source's counts: a set of followed entries with the same labels. Today
// there is one source, with no labels, holding the agent's totals.
struct SourceCounts {
  LabelSet Labels;  // empty: the source with no labels
  CountMap Levels;
  CountMap HTTP;           // by class: "1xx" .. "5xx", "other"
  CountMap ErrorKeywords;  // every keyword seen
  uint64_t BlankLines = 0;
  uint64_t DroppedLines = 0;
  uint64_t Rotations = 0;
  LatencySummary Latency;
  std::array<uint64_t, LatencyHistogram::kExportBoundsMs.size()> LatencyAtMost{};
};

// The single unlabelled source of `s`, the agent's totals. Its keywords are
// those of s.TopErrors, so take the snapshot with a topN that lists them all.
SourceCounts SourceFromSnapshot(const Snapshot& s);
// One source of Snapshot::Sources, its labels in the order given (by name).
SourceCounts SourceFromView(const SourceView& v);

struct QueueFigures {
  uint64_t Length = 0;
  uint64_t Capacity = 0;
};

struct FamilyInputs {
  const Snapshot* Totals = nullptr;  // required
  // Empty: Totals->Sources when it has some, else SourceFromSnapshot(*Totals).
  std::vector<SourceCounts> Sources;
  // The reader's files; null leaves out the file families. A file counts
  // toward the source of its FileStatus::Source (beyond the list: the first).
  const std::vector<FileStatus>* Files = nullptr;
  bool FileMetrics = false;  // per-file series with a "path" label
  std::optional<QueueFigures> LineQueue;  // absent: no queue families
  std::string Version;                    // of quellan_build_info
  std::string Commit;
};

// The states a file can be in, each a quellan_files series from the start.
inline constexpr std::string_view kFileStates[] = {"waiting", "reading", "draining", "refused",
                                                   "error"};
// The levels a line can have, each a quellan_lines_total series from the start.
inline constexpr std::string_view kLevels[] = {"DEBUG", "ERROR", "INFO", "TRACE", "UNKNOWN", "WARN"};

// Every quellan_ family, in a fixed order, every series whose labels are known
// in advance present at 0.
std::vector<Family> CollectFamilies(const FamilyInputs& in);

// Each source of `s` given its files and unread bytes from `files`.
void FillSourceFiles(Snapshot& s, const std::vector<FileStatus>& files);

// The text exposition of `families`: per family its HELP and TYPE lines, then
// its samples, label values escaped, appended to `out`.
void AppendFamilies(std::string& out, const std::vector<Family>& families);

// A sample value as the exposition writes it: integers in decimal, other values
// in their shortest round-trip form, "+Inf", "-Inf", "NaN".
std::string promValue(double v);
// A label value escaped for the exposition (backslash, double quote, line
// feed), with every byte of no valid UTF-8 sequence read as U+FFFD.
std::string promLabelValue(std::string_view v);

// `text` (today's "/metrics" lines) with a HELP line, and a TYPE line where
// there is none, before the first sample of each metric name; every other line
// is left as it is, in its place.
std::string AnnotateLegacyExposition(std::string_view text);

}  // namespace quellan
