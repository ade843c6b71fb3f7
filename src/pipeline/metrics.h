// The registry, the one store every task shares: named counters, level,
// HTTP-class and error-keyword counts, and a rolling window of per-interval
// points, behind one writer-preferring lock. Readers get a Snapshot, a private
// copy; the documents are rendered from it (documents.h), outside the lock.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classify/histogram.h"
#include "pipeline/queue.h"

namespace quellan {

// Ordered by key as unsigned bytes (std::string compares with memcmp), so every
// document's sorted output falls out of iteration order. std::less<> lets
// increments look keys up without building a string.
using CountMap = std::map<std::string, uint64_t, std::less<>>;

struct SeriesWindow {
  std::chrono::nanoseconds Step{0};  // <= 0 means 5 s
  int64_t Capacity = 0;              // <= 0 means 240
};

struct SeriesPoint {
  int64_t TsUnix = 0;
  std::shared_ptr<const CountMap> Counts;  // shared read-only with snapshots; never null
  std::shared_ptr<const CountMap> HTTP;  // the interval's lines per HTTP class; null reads as empty
  LatencySummary Latency;                // the interval's line latencies
};

struct KV {
  std::string Key;
  uint64_t Value = 0;
  bool operator==(const KV&) const = default;
};

// The labels of a source, sorted by name; empty: the source with no labels.
using SourceLabels = std::vector<std::pair<std::string, std::string>>;

// One source's counts in a snapshot: the totals' members, for its lines alone.
struct SourceView {
  SourceLabels Labels;
  uint64_t Lines = 0;
  uint64_t BlankLines = 0;
  uint64_t DroppedLines = 0;
  uint64_t Rotations = 0;
  CountMap Levels;
  CountMap HTTP;
  CountMap ErrorKeywords;  // every keyword seen
  LatencySummary Latency;
  std::array<uint64_t, LatencyHistogram::kExportBoundsMs.size()> LatencyAtMost{};
  // The last closed interval, for the page: its lines, their ERROR lines,
  // their lines with an HTTP status and those of class 5xx, and latencies.
  struct Interval {
    uint64_t Lines = 0, Errors = 0, HTTP = 0, HTTP5xx = 0;
    LatencySummary Latency;
    int64_t Seconds = 0;  // how long an interval is
    bool operator==(const Interval&) const = default;
  } Last;
  std::vector<uint64_t> Trend;  // lines of the last intervals, oldest first
  // From the reader's file table, filled in by whoever holds it (FillSourceFiles).
  uint64_t Files = 0;
  uint64_t UnreadBytes = 0;
};

struct Snapshot {
  std::string CollectorID;
  std::string Hostname;
  std::string Endpoint;
  int64_t NowUnix = 0;
  CountMap Counters;
  CountMap Levels;
  CountMap HTTP;
  std::optional<std::vector<KV>> TopErrors;  // absent (null) only when topN < 1
  std::vector<SeriesPoint> Series;
  uint64_t UptimeSeconds = 0;
  LatencySummary Latency;  // every line latency since the start
  // Per bound of LatencyHistogram::kExportBoundsMs, the latencies at most that long.
  std::array<uint64_t, LatencyHistogram::kExportBoundsMs.size()> LatencyAtMost{};
  int64_t LastSentUnix = 0;  // wall clock of the last batch counted as sent; 0 before
  uint64_t LogFiles = 0;     // configured log files; filled in by the dashboard, not the registry
  double StartUnixSeconds = 0;  // wall clock when the registry was made, the agent's start
  bool LastReloadOK = true;     // whether the last reload took; true before any
  // Why the last batch counted as failed failed (its URL password, token and
  // keys never in it), and when; empty and 0 before.
  std::string LastPostError;
  int64_t LastPostErrorUnix = 0;
  // What the running agent adds for its page (filled in by the dashboard);
  // absent, the document ends at "log_files" as before.
  struct AgentView {
    std::string Version;
    int64_t BatchIntervalSec = 0;
    int64_t StartedUnix = 0;
    int64_t LastReloadUnix = 0;  // 0: not reloaded
    uint64_t LineQueueLength = 0, LineQueueCapacity = 0;
    uint64_t BatchQueueLength = 0, BatchQueueCapacity = 0;
  };
  std::optional<AgentView> Agent;
  // Per source, when some entry has labels; empty otherwise.
  std::vector<SourceView> Sources;
};

// One interval's batch, built by the aggregator, posted by the shipper; its
// documents are in documents.h.
struct BatchPayload {
  std::string CollectorID;
  std::string Hostname;
  std::string Endpoint;
  std::string Timestamp;
  CountMap Levels;
  CountMap Counters;
  CountMap HTTP;
  std::optional<std::vector<KV>> TopErrors;
  std::vector<SourceView> Sources;  // as in the Snapshot it came from
};

struct LineTally;  // classify.h

// Counter names, the whole set of keys of the counters map.
inline constexpr std::string_view kLinesTotal = "lines_total";
inline constexpr std::string_view kParseErrorsTotal = "parse_errors_total";
inline constexpr std::string_view kDroppedLinesTotal = "dropped_lines_total";
inline constexpr std::string_view kRotateEventsTotal = "rotate_events_total";
inline constexpr std::string_view kBatchesSentTotal = "batches_sent_total";
inline constexpr std::string_view kBatchesFailedTotal = "batches_failed_total";
inline constexpr std::string_view kBatchesDroppedTotal = "batches_dropped_total";

// Safe for concurrent use by any number of tasks. Writers take the exclusive
// side of one readers-writer lock that prefers writers; readers only ever see
// the registry through Snapshot.
class Metrics {
 public:
  explicit Metrics(SeriesWindow w);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void IncLines(uint64_t n);
  void IncParseErrors(uint64_t n);
  void IncDroppedLines(uint64_t n);
  void IncRotate(uint64_t n);
  void IncBatchesSent(uint64_t n);
  void IncBatchesFailed(uint64_t n);
  // Keeps `reason` as the last post failure, stamped with the wall clock.
  void SetLastPostError(std::string reason);
  void IncBatchDropped(uint64_t n);

  void IncLevel(std::string_view level, uint64_t n);
  // Nothing happens for code <= 0; the class is worked out before locking.
  void IncHTTP(int64_t code, uint64_t n);
  // Adds 1 per element under one lock hold; nothing happens for an empty list.
  void IncErrKW(std::span<const std::string_view> kws);
  void IncErrKW(const std::vector<std::string>& kws);

  // How the last reload of the configuration ended, for the exposition.
  void NoteReload(bool ok);

  // Every count of `t` under one lock hold: a snapshot sees all of a run of
  // lines or none of it, never a line's lines_total without its level. The
  // same result as the per-line increments in line order; allocates only for
  // keys that appear for the first time.
  void ApplyTally(const LineTally& t);
  // The same, with each source's share of `t` counted toward it: perSource
  // holds (source, its lines' tally) pairs whose tallies add up to `t`.
  void ApplyTally(const LineTally& t,
                  std::span<const std::pair<uint16_t, const LineTally*>> perSource);

  // The sources counted apart from today on, by index (LinePos::Source);
  // fewer than two: none, and nothing per source is kept or shown. A source
  // whose labels were there before keeps its counts.
  void SetSources(const std::vector<SourceLabels>& sources);
  // How many sources SetSources gave; read without the lock, per bulk.
  std::size_t SourceCount() const { return sourceCount.load(std::memory_order_relaxed); }
  // `lines` dropped: dropped_lines_total, and each line's source.
  void IncDroppedLines(std::span<const LinePos> lines);
  // A rotation of a file of `source`, beside IncRotate's total.
  void IncSourceRotate(uint16_t source);
  // The labels of each source by index; empty when there are none.
  std::vector<SourceLabels> SourceLabelList() const;

  // Appends a point stamped with ts (whole Unix seconds) holding a copy of
  // byLevel (null means empty); drops the oldest point when the window is full.
  void PushSeriesPoint(std::chrono::system_clock::time_point ts, const CountMap* byLevel);
  // The same, with the interval's lines per HTTP class (null means empty) and
  // the summary of its latencies.
  void PushSeriesPoint(std::chrono::system_clock::time_point ts, const CountMap* byLevel,
                       const CountMap* byHTTP, const LatencySummary& latency);

  ::quellan::Snapshot Snapshot(std::string_view collectorID, std::string_view hostname,
                               std::string_view endpoint, int64_t topN) const;

  const SeriesWindow& Window() const { return seriesCfg; }

 private:
  friend class MetricsTestPeer;  // tests hold the lock directly to show its fairness

  void incCounter(std::string_view key, uint64_t n);

  struct PerSource {
    SourceLabels labels;
    uint64_t lines = 0, blank = 0, dropped = 0, rotations = 0;
    CountMap levels, http, errKW;
    LatencyHistogram latency;
    // The interval being counted, and the last one closed.
    SourceView::Interval current, last;
    LatencyHistogram currentLatency;
    std::vector<uint64_t> trend;  // at most kSourceTrend, oldest first
  };
  static constexpr std::size_t kSourceTrend = 40;

  mutable pthread_rwlock_t mu;
  const std::chrono::steady_clock::time_point start;
  const std::chrono::system_clock::time_point startWall;
  CountMap counters;         // guarded by mu
  CountMap levels;           // guarded by mu
  CountMap http;             // guarded by mu
  CountMap errKW;            // guarded by mu
  LatencyHistogram latency;  // guarded by mu; every line latency since the start
  int64_t lastSentUnix = 0;  // guarded by mu
  bool lastReloadOK = true;  // guarded by mu
  std::string lastPostError;       // guarded by mu
  int64_t lastPostErrorUnix = 0;   // guarded by mu
  SeriesWindow seriesCfg;
  std::vector<SeriesPoint> series;  // guarded by mu; capacity reserved at construction
  std::vector<std::unique_ptr<PerSource>> sources;  // guarded by mu; empty: none
  std::atomic<std::size_t> sourceCount{0};
};

std::shared_ptr<Metrics> NewMetrics(SeriesWindow w);

// The `k` largest entries: count descending, then key ascending as unsigned
// bytes. Absent for k < 1; present (maybe empty) otherwise.
std::optional<std::vector<KV>> topK(const CountMap& m, int64_t k);
CountMap copyMap(const CountMap* in);

}  // namespace quellan
