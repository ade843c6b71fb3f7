// The shared registry, its snapshots, and the JSON and plain-text documents
// rendered from them.
#include "metrics.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "json.h"

namespace quellan {
namespace {

// Together the two fallbacks describe 240 points spaced 5 s apart, a window of 20 minutes.
constexpr int64_t kDefaultCapacity = 240;
constexpr std::chrono::nanoseconds kDefaultStep = std::chrono::seconds(5);

// Holds the lock shared for one scope. The lock is of the writer-preferring, nonrecursive kind, so
// a thread must not take a second ReadGuard while it holds one: a writer queued between the two
// would block the second, and neither could go on.
class ReadGuard {
 public:
  explicit ReadGuard(pthread_rwlock_t& l) : l(l) { pthread_rwlock_rdlock(&l); }
  ~ReadGuard() { pthread_rwlock_unlock(&l); }
  // A copy would unlock the same lock a second time.
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  pthread_rwlock_t& l;
};

// Holds the lock exclusively for one scope. Code inside that scope must not call a method that
// takes the lock again, which is why the counting methods share addTo, a helper that does no
// locking.
class WriteGuard {
 public:
  explicit WriteGuard(pthread_rwlock_t& l) : l(l) { pthread_rwlock_wrlock(&l); }
  ~WriteGuard() { pthread_rwlock_unlock(&l); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  pthread_rwlock_t& l;
};

// Looks the key up without building a string; only a first increment allocates.
void addTo(CountMap& m, std::string_view key, uint64_t n) {
  auto it = m.find(key);
  if (it != m.end()) {
    it->second += n;
  } else {
    m.emplace(std::string(key), n);
  }
}

// Zero and negative settings fall back to the defaults, so the rest of the class can count on a
// capacity of at least 1.
SeriesWindow normalized(SeriesWindow w) {
  if (w.Capacity <= 0) w.Capacity = kDefaultCapacity;
  if (w.Step <= w.Step.zero()) w.Step = kDefaultStep;
  return w;
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  // Floor rounds towards the past, also before the epoch: half a second before it gives -1, where
  // a plain cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A guess at the encoded size, so that encoding a full window appends into one
// allocation in the common case.
size_t mapSizeHint(const CountMap& m) {
  size_t n = 2;
  // The 24 covers two quotes, a colon, a comma and the 20 digits of the largest 64-bit value. Keys
  // that need escaping can exceed the hint, which costs a reallocation and nothing else.
  for (const auto& [k, v] : m) n += k.size() + 24;
  return n;
}

size_t identitySizeHint(const std::string& a, const std::string& b, const std::string& c) {
  // The identity strings count double to leave room for escaped characters.
  return 256 + 2 * (a.size() + b.size() + c.size());
}

size_t topErrorsSizeHint(const std::optional<std::vector<KV>>& top) {
  size_t n = 4;
  if (top) {
    // An entry has 20 bytes of fixed text, separating comma included, and up to 20 digits, so 48
    // leaves a little to spare.
    for (const auto& kv : *top) n += kv.Key.size() + 48;
  }
  return n;
}

// Keeps two cases apart for the reader of the document: null when no ranking was asked for, an
// empty array when one was asked for and nothing had been counted.
void writeTopErrors(json::Writer& w, const std::optional<std::vector<KV>>& top) {
  if (!top) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& kv : *top) {
    w.BeginObject();
    w.Key("key");
    w.String(kv.Key);
    w.Key("value");
    w.Uint(kv.Value);
    w.EndObject();
  }
  w.EndArray();
}

// Both batch encoders go through here, so the compact and the indented form have the same fields
// in the same order.
void writeBatch(json::Writer& w, const BatchPayload& b) {
  w.BeginObject();
  w.Key("collector_id");
  w.String(b.CollectorID);
  w.Key("hostname");
  w.String(b.Hostname);
  w.Key("endpoint");
  w.String(b.Endpoint);
  w.Key("timestamp");
  w.String(b.Timestamp);
  w.Key("levels");
  w.UintMap(b.Levels);
  w.Key("counters");
  w.UintMap(b.Counters);
  w.Key("http");
  w.UintMap(b.HTTP);
  w.Key("top_errors");
  writeTopErrors(w, b.TopErrors);
  w.EndObject();
}

size_t batchSizeHint(const BatchPayload& b) {
  return identitySizeHint(b.CollectorID, b.Hostname, b.Endpoint) + b.Timestamp.size() +
         mapSizeHint(b.Levels) + mapSizeHint(b.Counters) + mapSizeHint(b.HTTP) +
         topErrorsSizeHint(b.TopErrors);
}

// Pads to two digits and keeps just the last two: 7 gives "07", 123 gives "23".
void appendTwoDigits(std::string& out, unsigned v) {
  out.push_back(char('0' + v / 10 % 10));
  out.push_back(char('0' + v % 10));
}

}  // namespace

Metrics::Metrics(SeriesWindow w) : start(std::chrono::steady_clock::now()), seriesCfg(normalized(w)) {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // glibc's default rwlock lets a stream of readers starve a writer; dashboard
  // requests must never hold up the counting threads, so prefer writers.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&mu, &attr);
  pthread_rwlockattr_destroy(&attr);
  // Must use the normalized capacity: a negative one cast to size_t would ask for an enormous
  // allocation.
  series.reserve(static_cast<size_t>(seriesCfg.Capacity));
}

// No other thread may still be using the object here, since destroying a held lock is undefined.
Metrics::~Metrics() { pthread_rwlock_destroy(&mu); }

// An n of 0 still creates the key, so the counter then shows up in snapshots with the value 0.
void Metrics::incCounter(std::string_view key, uint64_t n) {
  WriteGuard g(mu);
  addTo(counters, key, n);
}

void Metrics::IncLines(uint64_t n) { incCounter(kLinesTotal, n); }
void Metrics::IncParseErrors(uint64_t n) { incCounter(kParseErrorsTotal, n); }
void Metrics::IncDroppedLines(uint64_t n) { incCounter(kDroppedLinesTotal, n); }
void Metrics::IncRotate(uint64_t n) { incCounter(kRotateEventsTotal, n); }
void Metrics::IncBatchesSent(uint64_t n) { incCounter(kBatchesSentTotal, n); }
void Metrics::IncBatchesFailed(uint64_t n) { incCounter(kBatchesFailedTotal, n); }
void Metrics::IncBatchDropped(uint64_t n) { incCounter(kBatchesDroppedTotal, n); }

void Metrics::IncLevel(std::string_view level, uint64_t n) {
  WriteGuard g(mu);
  addTo(levels, level, n);
}

void Metrics::IncHTTP(int64_t code, uint64_t n) {
  // Zero and negative codes are not counted at all, while a positive code outside 100 to 599 is
  // counted under "other".
  if (code <= 0) return;
  const std::string_view cls = httpBucket(code);
  WriteGuard g(mu);
  addTo(http, cls, n);
}

void Metrics::IncErrKW(std::span<const std::string_view> kws) {
  if (kws.empty()) return;
  WriteGuard g(mu);
  // A keyword listed twice counts twice. The whole list goes in under one lock hold, so a snapshot
  // sees all of it or none.
  for (std::string_view kw : kws) addTo(errKW, kw, 1);
}

void Metrics::IncErrKW(const std::vector<std::string>& kws) {
  if (kws.empty()) return;
  WriteGuard g(mu);
  for (const std::string& kw : kws) addTo(errKW, kw, 1);
}

// Merges a bulk counted elsewhere under one lock hold, so no snapshot shows its lines without
// their levels. The checks on the two totals keep a zero from creating a counter key.
void Metrics::ApplyTally(const LineTally& t) {
  WriteGuard g(mu);
  if (t.Lines > 0) addTo(counters, kLinesTotal, t.Lines);
  if (t.ParseErrors > 0) addTo(counters, kParseErrorsTotal, t.ParseErrors);
  for (const auto& [k, v] : t.Levels) addTo(levels, k, v);
  for (const auto& [k, v] : t.HTTP) addTo(http, k, v);
  for (const auto& [k, v] : t.ErrKW) addTo(errKW, k, v);
}

void Metrics::PushSeriesPoint(std::chrono::system_clock::time_point ts, const CountMap* byLevel) {
  WriteGuard g(mu);
  // A null byLevel gives a point with an empty map. The map is const and shared, so snapshots can
  // copy the point without copying its counts.
  SeriesPoint p{unixSeconds(ts), std::make_shared<const CountMap>(copyMap(byLevel))};
  // With a capacity of 3 and points a, b, c, pushing d shifts b and c to the front and overwrites
  // the last slot, leaving b, c, d. The capacity of at least 1 keeps begin() + 1 and back() valid.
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
  // Taken after the identity strings are copied and held to the end, so levels, classes, counters,
  // ranking and series all belong to the same moment.
  ReadGuard g(mu);
  s.Levels = copyMap(&levels);
  s.HTTP = copyMap(&http);
  s.Counters = copyMap(&counters);
  s.TopErrors = topK(errKW, topN);
  s.Series.assign(series.begin(), series.end());
  s.NowUnix = unixSeconds(std::chrono::system_clock::now());
  // Measured on the monotonic clock, so setting the wall clock does not disturb it. Part seconds
  // are cut off: 9.9 s reports 9.
  const auto up = std::chrono::steady_clock::now() - start;
  s.UptimeSeconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
  return s;
}

std::string Metrics::PromText(std::string_view collectorID, std::string_view hostname,
                              std::string_view endpoint) const {
  const ::quellan::Snapshot s = Snapshot(collectorID, hostname, endpoint, 8);

  std::vector<std::pair<std::string, uint64_t>> entries;
  entries.reserve(s.Counters.size() + s.Levels.size() + s.HTTP.size());
  for (const auto& [k, v] : s.Counters) entries.emplace_back(k, v);
  // The prefixes keep the three maps apart in one flat list of names: level "warn" becomes
  // level_warn_total and class "4xx" becomes http_4xx_total.
  for (const auto& [k, v] : s.Levels) entries.emplace_back("level_" + sanitizeKey(k) + "_total", v);
  for (const auto& [k, v] : s.HTTP) entries.emplace_back("http_" + sanitizeKey(k) + "_total", v);
  // Sorting by name gives a stable line order in which the three sources are mixed.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out = "# quellan metrics\ncollector_uptime_seconds ";
  out += u64(s.UptimeSeconds);
  out.push_back('\n');
  for (const auto& [name, v] : entries) {
    out += name;
    out.push_back(' ');
    out += u64(v);
    out.push_back('\n');
  }
  return out;
}

std::string Metrics::JSONPreviewBatch(std::string_view collectorID, std::string_view hostname,
                                      std::string_view endpoint) const {
  // The temporary snapshot is moved into the batch. A preview only reads the registry and changes
  // no counter.
  return EncodeBatchIndented(
      BatchFromSnapshot(collectorID, hostname, endpoint, Snapshot(collectorID, hostname, endpoint, 8)));
}

std::shared_ptr<Metrics> NewMetrics(SeriesWindow w) { return std::make_shared<Metrics>(w); }

std::optional<std::vector<KV>> topK(const CountMap& m, int64_t k) {
  if (k < 1) return std::nullopt;
  // Sort references and copy only the winners' keys.
  std::vector<const CountMap::value_type*> all;
  // The pointers refer to entries of m, so the map must not change until the winners are copied;
  // Snapshot ensures this by holding the read lock.
  all.reserve(m.size());
  for (const auto& e : m) all.push_back(&e);
  // Caps k at the number of entries: k = 8 with 3 entries keeps 3. The cast is sound because k is
  // at least 1 here.
  const size_t keep = static_cast<uint64_t>(k) < all.size() ? static_cast<size_t>(k) : all.size();
  // Only the first `keep` places are put in order. Equal counts rank by key, which makes the
  // result repeatable: a=5, b=5, c=9 with k = 2 gives c, then a.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(),
                    [](const CountMap::value_type* a, const CountMap::value_type* b) {
                      if (a->second != b->second) return a->second > b->second;
                      return a->first < b->first;
                    });
  std::vector<KV> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(KV{all[i]->first, all[i]->second});
  return out;
}

CountMap copyMap(const CountMap* in) { return in ? *in : CountMap{}; }

// The views refer to string literals and stay valid for the life of the process. 404 gives "4xx";
// 99 and 600 give "other".
std::string_view httpBucket(int64_t code) {
  if (code >= 100 && code <= 199) return "1xx";
  if (code >= 200 && code <= 299) return "2xx";
  if (code >= 300 && code <= 399) return "3xx";
  if (code >= 400 && code <= 499) return "4xx";
  if (code >= 500 && code <= 599) return "5xx";
  return "other";
}

void AppendSnapshotDocument(std::string& out, const Snapshot& s) {
  size_t hint = identitySizeHint(s.CollectorID, s.Hostname, s.Endpoint) + mapSizeHint(s.Counters) +
                mapSizeHint(s.Levels) + mapSizeHint(s.HTTP) + topErrorsSizeHint(s.TopErrors);
  for (const auto& p : s.Series) hint += 48 + (p.Counts ? mapSizeHint(*p.Counts) : 2);
  // Counts what out already holds, because the document is appended after it.
  out.reserve(out.size() + hint);

  json::Writer w(out);
  w.BeginObject();
  w.Key("collector_id");
  w.String(s.CollectorID);
  w.Key("hostname");
  w.String(s.Hostname);
  w.Key("endpoint");
  w.String(s.Endpoint);
  w.Key("now_unix");
  w.Int(s.NowUnix);
  w.Key("counters");
  w.UintMap(s.Counters);
  w.Key("levels");
  w.UintMap(s.Levels);
  w.Key("http");
  w.UintMap(s.HTTP);
  w.Key("top_errors");
  writeTopErrors(w, s.TopErrors);
  w.Key("series");
  w.BeginArray();
  for (const auto& p : s.Series) {
    w.BeginObject();
    w.Key("ts_unix");
    w.Int(p.TsUnix);
    w.Key("counts");
    // A point without counts is written as an empty object, so "counts" has the same type in every
    // point.
    if (p.Counts) {
      w.UintMap(*p.Counts);
    } else {
      w.UintMap(CountMap{});
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("uptime_seconds");
  w.Uint(s.UptimeSeconds);
  w.EndObject();
  w.Finish();
  out.push_back('\n');
}

std::string EncodeSnapshotDocument(const Snapshot& s) {
  std::string out;
  AppendSnapshotDocument(out, s);
  return out;
}

std::string EncodeBatchCompact(const BatchPayload& b) {
  std::string out;
  out.reserve(batchSizeHint(b));
  json::Writer w(out);
  writeBatch(w, b);
  w.Finish();
  return out;
}

std::string EncodeBatchIndented(const BatchPayload& b) {
  std::string out;
  // Doubled to make room for the line breaks and indentation.
  out.reserve(batchSizeHint(b) * 2);
  json::Writer w(out, json::Writer::Style::kIndented);
  writeBatch(w, b);
  w.Finish();
  return out;
}

// Empties the snapshot's maps and ranking into the batch, so the caller must not rely on them
// afterwards. The timestamp is the time of this call, not the snapshot's NowUnix, and the series
// and uptime are left out.
BatchPayload BatchFromSnapshot(std::string_view collectorID, std::string_view hostname,
                               std::string_view endpoint, Snapshot&& snap) {
  BatchPayload b;
  b.CollectorID = collectorID;
  b.Hostname = hostname;
  b.Endpoint = endpoint;
  b.Timestamp = TimestampText(std::chrono::system_clock::now());
  b.Levels = std::move(snap.Levels);
  b.Counters = std::move(snap.Counters);
  b.HTTP = std::move(snap.HTTP);
  b.TopErrors = std::move(snap.TopErrors);
  return b;
}

std::string TimestampText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Flooring keeps the remainder between 0 and 999999999 ns even before the epoch: -0.25 s splits
  // into second -1 and 750000000 ns.
  const auto secs = floor<seconds>(t);
  const auto ns = duration_cast<nanoseconds>(t - secs).count();
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};

  std::string out;
  out.reserve(32);
  char year[16];
  const int n = std::snprintf(year, sizeof year, "%04d", static_cast<int>(ymd.year()));
  out.append(year, static_cast<size_t>(n));
  out.push_back('-');
  appendTwoDigits(out, static_cast<unsigned>(ymd.month()));
  out.push_back('-');
  appendTwoDigits(out, static_cast<unsigned>(ymd.day()));
  out.push_back('T');
  appendTwoDigits(out, static_cast<unsigned>(hms.hours().count()));
  out.push_back(':');
  appendTwoDigits(out, static_cast<unsigned>(hms.minutes().count()));
  out.push_back(':');
  appendTwoDigits(out, static_cast<unsigned>(hms.seconds().count()));
  if (ns != 0) {
    char frac[10];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(ns));
    // Trailing zeros are trimmed: 120000000 ns becomes ".12". The loop must stop at some digit
    // because ns is not 0 here; a whole second gets no fraction at all.
    size_t len = 9;
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, len);
  }
  out.push_back('Z');
  return out;
}

// Works byte by byte and keeps the length: "disk-full" becomes "disk_full", and a two-byte UTF-8
// character becomes two underscores.
std::string sanitizeKey(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) c = '_';
  }
  return out;
}

std::string u64(uint64_t n) {
  std::string out;
  json::AppendUint(out, n);
  return out;
}

}  // namespace quellan
