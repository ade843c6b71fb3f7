// The shared registry and its snapshots.
#include "pipeline/metrics.h"

#include <algorithm>
#include <utility>

#include "classify/tally.h"

namespace quellan {
namespace {

// Together the two defaults give a window of 240 points 5 s apart, so 20 minutes of history.
constexpr int64_t kDefaultCapacity = 240;
constexpr std::chrono::nanoseconds kDefaultStep = std::chrono::seconds(5);

// Holds the registry's lock for its scope: shared for a snapshot, exclusive
// for a change.
template <bool kExclusive>
class LockGuard {
 public:
  explicit LockGuard(pthread_rwlock_t& l) : l(l) {
    if constexpr (kExclusive) {
      pthread_rwlock_wrlock(&l);
    } else {
      pthread_rwlock_rdlock(&l);
    }
  }
  // One unlock call releases either side of a pthread rwlock, so both kinds of guard share this
  // destructor.
  ~LockGuard() { pthread_rwlock_unlock(&l); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  pthread_rwlock_t& l;
};
using ReadGuard = LockGuard<false>;
using WriteGuard = LockGuard<true>;

// Looks the key up without building a string; only a first increment allocates.
void addTo(CountMap& m, std::string_view key, uint64_t n) {
  auto it = m.find(key);
  if (it != m.end()) {
    it->second += n;
  } else {
    m.emplace(std::string(key), n);
  }
}

// Each field is checked by itself, so a given step survives a missing capacity. Later code relies
// on both being positive: the constructor casts Capacity to size_t, and PushSeriesPoint needs at
// least one slot to roll.
SeriesWindow normalized(SeriesWindow w) {
  if (w.Capacity <= 0) w.Capacity = kDefaultCapacity;
  if (w.Step <= w.Step.zero()) w.Step = kDefaultStep;
  return w;
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  // floor rounds toward the past even before the epoch: -0.5 s gives -1, where a duration_cast
  // would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Metrics::Metrics(SeriesWindow w)
    : start(std::chrono::steady_clock::now()),
      startWall(std::chrono::system_clock::now()),
      seriesCfg(normalized(w)) {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // glibc's default rwlock lets a stream of readers starve a writer; dashboard
  // requests must never hold up the counting threads, so prefer writers.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&mu, &attr);
  pthread_rwlockattr_destroy(&attr);
  series.reserve(static_cast<size_t>(seriesCfg.Capacity));
}

Metrics::~Metrics() { pthread_rwlock_destroy(&mu); }

void Metrics::incCounter(std::string_view key, uint64_t n) {
  WriteGuard g(mu);
  addTo(counters, key, n);
}

void Metrics::IncLines(uint64_t n) { incCounter(kLinesTotal, n); }
void Metrics::IncParseErrors(uint64_t n) { incCounter(kParseErrorsTotal, n); }
void Metrics::IncDroppedLines(uint64_t n) { incCounter(kDroppedLinesTotal, n); }
void Metrics::IncRotate(uint64_t n) { incCounter(kRotateEventsTotal, n); }
// Also the time of the last delivery, which the dashboard shows.
void Metrics::IncBatchesSent(uint64_t n) {
  // The clock is read before the lock to keep the exclusive hold short; count and time then change
  // under one hold, so a snapshot sees both or neither.
  const int64_t now = unixSeconds(std::chrono::system_clock::now());
  WriteGuard g(mu);
  addTo(counters, kBatchesSentTotal, n);
  lastSentUnix = now;
}
void Metrics::IncBatchesFailed(uint64_t n) { incCounter(kBatchesFailedTotal, n); }
void Metrics::SetLastPostError(std::string reason) {
  const int64_t now = unixSeconds(std::chrono::system_clock::now());
  WriteGuard g(mu);
  lastPostError = std::move(reason);
  lastPostErrorUnix = now;
}
void Metrics::IncBatchDropped(uint64_t n) { incCounter(kBatchesDroppedTotal, n); }

void Metrics::IncLevel(std::string_view level, uint64_t n) {
  WriteGuard g(mu);
  addTo(levels, level, n);
}

void Metrics::IncHTTP(int64_t code, uint64_t n) {
  if (code <= 0) return;
  const std::string_view cls = httpBucket(code);
  WriteGuard g(mu);
  addTo(http, cls, n);
}

void Metrics::NoteReload(bool ok) {
  WriteGuard g(mu);
  lastReloadOK = ok;
}

void Metrics::IncErrKW(std::span<const std::string_view> kws) {
  // Returns before taking the lock, so lines without keywords never hold up other threads. A
  // keyword listed twice counts twice.
  if (kws.empty()) return;
  WriteGuard g(mu);
  for (std::string_view kw : kws) addTo(errKW, kw, 1);
}

void Metrics::IncErrKW(const std::vector<std::string>& kws) {
  if (kws.empty()) return;
  WriteGuard g(mu);
  for (const std::string& kw : kws) addTo(errKW, kw, 1);
}

void Metrics::ApplyTally(const LineTally& t) {
  WriteGuard g(mu);
  // addTo creates a missing key even for n = 0, so without this test a tally with no lines would
  // make the counter appear in the documents at 0.
  if (t.Lines > 0) addTo(counters, kLinesTotal, t.Lines);
  if (t.ParseErrors > 0) addTo(counters, kParseErrorsTotal, t.ParseErrors);
  for (const auto& [k, v] : t.Levels) addTo(levels, k, v);
  for (const auto& [k, v] : t.HTTP) addTo(http, k, v);
  for (const auto& [k, v] : t.ErrKW) addTo(errKW, k, v);
  latency.Merge(t.Latency);
}

void Metrics::ApplyTally(const LineTally& t,
                         std::span<const std::pair<uint16_t, const LineTally*>> perSource) {
  WriteGuard g(mu);
  if (t.Lines > 0) addTo(counters, kLinesTotal, t.Lines);
  if (t.ParseErrors > 0) addTo(counters, kParseErrorsTotal, t.ParseErrors);
  for (const auto& [k, v] : t.Levels) addTo(levels, k, v);
  for (const auto& [k, v] : t.HTTP) addTo(http, k, v);
  for (const auto& [k, v] : t.ErrKW) addTo(errKW, k, v);
  latency.Merge(t.Latency);
  for (const auto& [index, st] : perSource) {
    // An index past the list, as when SetSources has since shortened it, still counts in the
    // totals above but toward no source.
    if (index >= sources.size()) continue;
    PerSource& s = *sources[index];
    s.lines += st->Lines;
    s.blank += st->ParseErrors;
    // The members of `current` cover the open interval alone and are reset by PushSeriesPoint;
    // `lines`, `levels` and the others beside them keep growing.
    s.current.Lines += st->Lines;
    for (const auto& [k, v] : st->Levels) {
      addTo(s.levels, k, v);
      if (k == "ERROR") s.current.Errors += v;
    }
    for (const auto& [k, v] : st->HTTP) {
      addTo(s.http, k, v);
      // Sums every class, so it is the number of lines with an HTTP status: 7 of 2xx and 3 of 5xx
      // add 10 here and 3 to HTTP5xx.
      s.current.HTTP += v;
      if (k == "5xx") s.current.HTTP5xx += v;
    }
    for (const auto& [k, v] : st->ErrKW) addTo(s.errKW, k, v);
    s.latency.Merge(st->Latency);
    s.currentLatency.Merge(st->Latency);
  }
}

void Metrics::SetSources(const std::vector<SourceLabels>& next) {
  WriteGuard g(mu);
  std::vector<std::unique_ptr<PerSource>> made;
  // With fewer than two sources `made` stays empty and every per-source count is discarded; going
  // back to several later starts them from zero.
  if (next.size() > 1) {
    for (const auto& labels : next) {
      std::unique_ptr<PerSource> s;
      for (auto& old : sources) {
        // Matching is by labels, so a source keeps its counts even when its index changes. An
        // entry already moved out is null and skipped, so a repeated label set gets a fresh source
        // rather than the same one twice.
        if (old && old->labels == labels) {
          s = std::move(old);
          break;
        }
      }
      if (!s) {
        s = std::make_unique<PerSource>();
        s->labels = labels;
      }
      made.push_back(std::move(s));
    }
  }
  sources = std::move(made);
  // Relaxed is enough because the count guards no other data: whoever uses an index checks it
  // against `sources` under the lock.
  sourceCount.store(sources.size(), std::memory_order_relaxed);
}

void Metrics::IncDroppedLines(std::span<const LinePos> lines) {
  if (lines.empty()) return;
  WriteGuard g(mu);
  addTo(counters, kDroppedLinesTotal, lines.size());
  if (sources.empty()) return;
  for (const LinePos& p : lines) {
    // A source index out of range is left out here, though its line is already in the total.
    if (p.Source < sources.size()) ++sources[p.Source]->dropped;
  }
}

std::vector<SourceLabels> Metrics::SourceLabelList() const {
  ReadGuard g(mu);
  std::vector<SourceLabels> out;
  out.reserve(sources.size());
  for (const auto& s : sources) out.push_back(s->labels);
  return out;
}

void Metrics::IncSourceRotate(uint16_t source) {
  WriteGuard g(mu);
  // Leaves rotate_events_total alone; the caller counts that through IncRotate.
  if (source < sources.size()) ++sources[source]->rotations;
}

void Metrics::PushSeriesPoint(std::chrono::system_clock::time_point ts, const CountMap* byLevel) {
  PushSeriesPoint(ts, byLevel, nullptr, LatencySummary{});
}

void Metrics::PushSeriesPoint(std::chrono::system_clock::time_point ts, const CountMap* byLevel,
                              const CountMap* byHTTP, const LatencySummary& lat) {
  WriteGuard g(mu);
  // The maps are copied once into const shared storage, so snapshots can hold them without
  // copying. An empty HTTP map is stored as null, which readers take as empty.
  SeriesPoint p{unixSeconds(ts), std::make_shared<const CountMap>(copyMap(byLevel)),
                byHTTP && !byHTTP->empty() ? std::make_shared<const CountMap>(*byHTTP) : nullptr,
                lat};
  for (auto& s : sources) {
    // Closes the interval: the counts and the latency summary must reach `last` before both
    // accumulators are cleared for the next one.
    s->last = s->current;
    s->last.Latency = s->currentLatency.Summary();
    s->current = {};
    s->currentLatency.Clear();
    // At 40 entries the oldest goes first, so the trend never exceeds kSourceTrend.
    if (s->trend.size() >= kSourceTrend) s->trend.erase(s->trend.begin());
    s->trend.push_back(s->last.Lines);
  }
  if (static_cast<int64_t>(series.size()) >= seriesCfg.Capacity) {
    // Storage was reserved up front: rolling moves the point records and never reallocates.
    std::move(series.begin() + 1, series.end(), series.begin());
    series.back() = std::move(p);
  } else {
    series.push_back(std::move(p));
  }
}

::quellan::Snapshot Metrics::Snapshot(std::string_view collectorID, std::string_view hostname,
                                      std::string_view endpoint, int64_t topN) const {
  ::quellan::Snapshot s;
  s.CollectorID = collectorID;
  s.Hostname = hostname;
  s.Endpoint = endpoint;
  // Held until the return, so totals, series and sources all describe the same moment; only the
  // three strings are copied before it.
  ReadGuard g(mu);
  s.Levels = copyMap(&levels);
  s.HTTP = copyMap(&http);
  s.Counters = copyMap(&counters);
  s.TopErrors = topK(errKW, topN);
  // Copies the point records, but their count maps are shared by pointer, so a full window costs
  // reference counts rather than map copies.
  s.Series.assign(series.begin(), series.end());
  s.NowUnix = unixSeconds(std::chrono::system_clock::now());
  // Taken from the steady clock, so setting the wall clock does not change the uptime.
  const auto up = std::chrono::steady_clock::now() - start;
  s.UptimeSeconds = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(up).count());
  s.Latency = latency.Summary();
  for (std::size_t i = 0; i < s.LatencyAtMost.size(); ++i)
    s.LatencyAtMost[i] = latency.CountAtMost(i);
  s.LastSentUnix = lastSentUnix;
  s.LastReloadOK = lastReloadOK;
  s.StartUnixSeconds = std::chrono::duration<double>(startWall.time_since_epoch()).count();
  s.LastPostError = lastPostError;
  s.LastPostErrorUnix = lastPostErrorUnix;
  s.Sources.reserve(sources.size());
  for (const auto& p : sources) {
    SourceView v;
    v.Labels = p->labels;
    v.Lines = p->lines;
    v.BlankLines = p->blank;
    v.DroppedLines = p->dropped;
    v.Rotations = p->rotations;
    v.Levels = p->levels;
    v.HTTP = p->http;
    v.ErrorKeywords = p->errKW;
    v.Latency = p->latency.Summary();
    for (std::size_t i = 0; i < v.LatencyAtMost.size(); ++i)
      v.LatencyAtMost[i] = p->latency.CountAtMost(i);
    v.Last = p->last;
    // The configured step, not a measured time, cut to whole seconds: a step of 1500 ms reads as
    // 1.
    v.Last.Seconds = std::chrono::duration_cast<std::chrono::seconds>(seriesCfg.Step).count();
    v.Trend = p->trend;
    s.Sources.push_back(std::move(v));
  }
  return s;
}

std::shared_ptr<Metrics> NewMetrics(SeriesWindow w) { return std::make_shared<Metrics>(w); }

std::optional<std::vector<KV>> topK(const CountMap& m, int64_t k) {
  if (k < 1) return std::nullopt;
  // Sort references and copy only the winners' keys.
  std::vector<const CountMap::value_type*> all;
  all.reserve(m.size());
  for (const auto& e : m) all.push_back(&e);
  // Compared as 64-bit before narrowing, so a huge k cannot wrap; k is at least 1 here. With k = 5
  // and 3 entries, keep is 3.
  const size_t keep = static_cast<uint64_t>(k) < all.size() ? static_cast<size_t>(k) : all.size();
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(),
                    [](const CountMap::value_type* a, const CountMap::value_type* b) {
                      // Ties fall back to the key, which makes the result deterministic: from a:2,
                      // b:5, c:2 with k = 2 come b, then a.
                      if (a->second != b->second) return a->second > b->second;
                      return a->first < b->first;
                    });
  std::vector<KV> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(KV{all[i]->first, all[i]->second});
  return out;
}

// Null gives an empty map, so callers of PushSeriesPoint may pass no levels and the point's Counts
// is still never null.
CountMap copyMap(const CountMap* in) { return in ? *in : CountMap{}; }

}  // namespace quellan
