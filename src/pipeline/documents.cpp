// The documents rendered from snapshots and batches: JSON through the json
// module's writer, and the plain-text exposition.
#include "pipeline/documents.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/json.h"
#include "reader/reader.h"

namespace quellan {
namespace {

// A guess at the encoded size, so that encoding a full window appends into one
// allocation in the common case.
size_t mapSizeHint(const CountMap& m) {
  size_t n = 2;
  // An entry costs two quotes, a colon, a comma and at most 20 digits for a 64-bit value, which is
  // the 24 beside the key. One entry "info" gives 2 + 4 + 24 = 30.
  for (const auto& [k, v] : m) n += k.size() + 24;
  return n;
}

// The doubled text lengths leave room for escaping. The result goes to reserve(), so an estimate
// that is too low costs a reallocation and not correctness.
size_t identitySizeHint(const std::string& a, const std::string& b, const std::string& c) {
  return 256 + 2 * (a.size() + b.size() + c.size());
}

size_t topErrorsSizeHint(const std::optional<std::vector<KV>>& top) {
  // The 4 is the length of "null", which is what writeTopErrors writes when the list is absent.
  size_t n = 4;
  if (top) {
    for (const auto& kv : *top) n += kv.Key.size() + 48;
  }
  return n;
}

// The three members every document opens with.
void writeIdentity(json::Writer& w, const std::string& collectorID, const std::string& hostname,
                   const std::string& endpoint) {
  w.Key("collector_id");
  w.String(collectorID);
  w.Key("hostname");
  w.String(hostname);
  w.Key("endpoint");
  w.String(endpoint);
}

// An absent list becomes null and a present but empty one becomes []. The caller has already
// written the key, so each path must write exactly one value.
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

// Declared ahead of its definition because writeSources calls it.
void writeLatency(json::Writer& w, const LatencySummary& l);

void writeLabels(json::Writer& w, const SourceLabels& labels) {
  w.BeginObject();
  for (const auto& [name, value] : labels) {
    w.Key(name);
    w.String(value);
  }
  w.EndObject();
}

// The "sources" member: one object per source, the page's figures with `page`.
void writeSources(json::Writer& w, const std::vector<SourceView>& sources, bool page) {
  // Unlike writeTopErrors and writeLabels, this writes its own key, so the caller must be inside
  // an object and must not write "sources" itself.
  w.Key("sources");
  w.BeginArray();
  for (const auto& s : sources) {
    w.BeginObject();
    w.Key("labels");
    writeLabels(w, s.Labels);
    w.Key("lines");
    w.Uint(s.Lines);
    w.Key("blank_lines");
    w.Uint(s.BlankLines);
    w.Key("levels");
    w.UintMap(s.Levels);
    w.Key("http");
    w.UintMap(s.HTTP);
    w.Key("dropped_lines");
    w.Uint(s.DroppedLines);
    w.Key("rotations");
    w.Uint(s.Rotations);
    w.Key("files");
    w.Uint(s.Files);
    w.Key("unread_bytes");
    w.Uint(s.UnreadBytes);
    // Batches pass false and end each source at "unread_bytes"; the snapshot document passes true.
    if (page) {
      w.Key("latency");
      writeLatency(w, s.Latency);
      w.Key("last");
      w.BeginObject();
      w.Key("seconds");
      w.Int(s.Last.Seconds);
      w.Key("lines");
      w.Uint(s.Last.Lines);
      w.Key("errors");
      w.Uint(s.Last.Errors);
      w.Key("http");
      w.Uint(s.Last.HTTP);
      w.Key("http_5xx");
      w.Uint(s.Last.HTTP5xx);
      w.Key("latency");
      writeLatency(w, s.Last.Latency);
      w.EndObject();
      w.Key("trend");
      w.BeginArray();
      for (uint64_t n : s.Trend) w.Uint(n);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
}

// Shared by the compact and the indented encoder, so both carry the same members in the same
// order. The caller owns the writer and calls Finish() afterwards.
void writeBatch(json::Writer& w, const BatchPayload& b) {
  w.BeginObject();
  writeIdentity(w, b.CollectorID, b.Hostname, b.Endpoint);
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
  // Without sources the member is left out altogether instead of being written as an empty array.
  if (!b.Sources.empty()) writeSources(w, b.Sources, false);
  w.EndObject();
}

size_t batchSizeHint(const BatchPayload& b) {
  return identitySizeHint(b.CollectorID, b.Hostname, b.Endpoint) + b.Timestamp.size() +
         mapSizeHint(b.Levels) + mapSizeHint(b.Counters) + mapSizeHint(b.HTTP) +
         topErrorsSizeHint(b.TopErrors);
}

// Keeps the last two decimal digits: 7 gives "07", and 123 would give "23".
void appendTwoDigits(std::string& out, unsigned v) {
  out.push_back(char('0' + v / 10 % 10));
  out.push_back(char('0' + v % 10));
}

// Written in one piece: a full window holds 240 of these, and member by member
// they would cost the document most of its encoding time.
void writeLatency(json::Writer& w, const LatencySummary& l) {
  // These fragments carry the opening brace, quotes, colons and commas themselves. They pair with
  // `values` by index, so a new figure must go into both arrays at the same place.
  static constexpr std::string_view kNames[] = {"{\"count\":",  ",\"sum_ms\":", ",\"max_ms\":",
                                                ",\"p50_ms\":", ",\"p90_ms\":", ",\"p99_ms\":"};
  const uint64_t values[] = {l.Count, l.SumMs, l.MaxMs, l.P50Ms, l.P90Ms, l.P99Ms};
  // The six fragments take 59 bytes and the closing brace one, within the 80; a uint64_t has at
  // most 20 digits. A longer or additional name needs this sum redone, since nothing below checks
  // for space.
  char buf[80 + 6 * 20];
  char* p = buf;
  for (std::size_t i = 0; i < std::size(values); ++i) {
    std::memcpy(p, kNames[i].data(), kNames[i].size());
    p += kNames[i].size();
    // to_chars writes no terminator and returns the end of the digits, where the next fragment
    // starts.
    p = std::to_chars(p, buf + sizeof buf, values[i]).ptr;
  }
  *p++ = '}';
  // The text must be one complete JSON value, because its punctuation was composed here and not by
  // the writer's member calls.
  w.Raw(std::string_view(buf, static_cast<std::size_t>(p - buf)));
}

// Milliseconds as seconds with the fraction trimmed of trailing zeros: 1840 -> "1.84".
std::string secondsText(uint64_t ms) {
  // Integer arithmetic throughout, so no floating-point rounding can show up in the sum.
  std::string out = u64(ms / 1000);
  const uint64_t frac = ms % 1000;
  // A whole second ends here. Past this point at least one digit is not zero, which is what stops
  // the trimming loop below.
  if (frac == 0) return out;
  // Fixed places keep the leading zeros: 5 ms has the digits "005" and becomes "0.005", not "0.5".
  const char digits[3] = {static_cast<char>('0' + frac / 100),
                          static_cast<char>('0' + frac / 10 % 10),
                          static_cast<char>('0' + frac % 10)};
  std::string_view f(digits, 3);
  while (f.back() == '0') f.remove_suffix(1);
  out.push_back('.');
  out += f;
  return out;
}

// The histogram of line latencies, once a line has had one: a TYPE line, the
// cumulative buckets, the sum in seconds and the count.
void appendLatencyHistogram(std::string& out, const Snapshot& s) {
  if (s.Latency.Count == 0) return;
  static constexpr std::string_view kLe[] = {"0.001", "0.0025", "0.005", "0.01", "0.025",
                                             "0.05",  "0.1",    "0.25",  "0.5",  "1",
                                             "2.5",   "5",      "10"};
  // This compares the number of bounds, not their values. If kExportBoundsMs changes, the texts
  // above must be changed by hand to the same bounds in seconds and in the same order.
  static_assert(std::size(kLe) == LatencyHistogram::kExportBoundsMs.size());
  out += "# TYPE line_latency_seconds histogram\n";
  for (std::size_t i = 0; i < std::size(kLe); ++i) {
    out += "line_latency_seconds_bucket{le=\"";
    out += kLe[i];
    out += "\"} ";
    out += u64(s.LatencyAtMost[i]);
    out.push_back('\n');
  }
  // The +Inf bucket takes in every latency, so it must equal the count written at the end.
  out += "line_latency_seconds_bucket{le=\"+Inf\"} ";
  out += u64(s.Latency.Count);
  out += "\nline_latency_seconds_sum ";
  out += secondsText(s.Latency.SumMs);
  out += "\nline_latency_seconds_count ";
  out += u64(s.Latency.Count);
  out.push_back('\n');
}

}  // namespace

void AppendSnapshotDocument(std::string& out, const Snapshot& s) {
  size_t hint = identitySizeHint(s.CollectorID, s.Hostname, s.Endpoint) + mapSizeHint(s.Counters) +
                mapSizeHint(s.Levels) + mapSizeHint(s.HTTP) + topErrorsSizeHint(s.TopErrors);
  hint += 160;  // latency, last_sent_unix, log_files
  for (const auto& p : s.Series) {
    // An absent map counts 2 because it is still written as "{}".
    hint += 160 + (p.Counts ? mapSizeHint(*p.Counts) : 2) + (p.HTTP ? mapSizeHint(*p.HTTP) : 2);
  }
  // `out` may already hold text that has to stay, so its present size is part of the request.
  out.reserve(out.size() + hint);

  json::Writer w(out);
  w.BeginObject();
  writeIdentity(w, s.CollectorID, s.Hostname, s.Endpoint);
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
    if (p.Counts) {
      w.UintMap(*p.Counts);
    } else {
      // A point without counts gets an empty object, so readers find the same type in each point.
      // "http" below is treated alike.
      w.UintMap(CountMap{});
    }
    w.Key("latency");
    writeLatency(w, p.Latency);
    w.Key("http");
    if (p.HTTP) {
      w.UintMap(*p.HTTP);
    } else {
      w.UintMap(CountMap{});
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("uptime_seconds");
  w.Uint(s.UptimeSeconds);
  w.Key("latency");
  writeLatency(w, s.Latency);
  w.Key("last_sent_unix");
  w.Int(s.LastSentUnix);
  w.Key("log_files");
  w.Uint(s.LogFiles);
  // The delivery error lives in the snapshot itself, yet it is written only together with the
  // agent's own figures.
  if (s.Agent) {
    const Snapshot::AgentView& a = *s.Agent;
    w.Key("last_post_error");
    w.String(s.LastPostError);
    w.Key("last_post_error_unix");
    w.Int(s.LastPostErrorUnix);
    w.Key("version");
    w.String(a.Version);
    w.Key("batch_interval_sec");
    w.Int(a.BatchIntervalSec);
    w.Key("started_unix");
    w.Int(a.StartedUnix);
    w.Key("last_reload_unix");
    w.Int(a.LastReloadUnix);
    w.Key("queues");
    w.BeginObject();
    w.Key("lines");
    w.BeginObject();
    w.Key("length");
    w.Uint(a.LineQueueLength);
    w.Key("capacity");
    w.Uint(a.LineQueueCapacity);
    w.EndObject();
    w.Key("batches");
    w.BeginObject();
    w.Key("length");
    w.Uint(a.BatchQueueLength);
    w.Key("capacity");
    w.Uint(a.BatchQueueCapacity);
    w.EndObject();
    w.EndObject();
  }
  if (!s.Sources.empty()) writeSources(w, s.Sources, true);
  w.EndObject();
  // The writer has to be finished before the line feed goes straight into `out` behind it.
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
  // Doubled to leave room for the line breaks and blanks of the indented style.
  out.reserve(batchSizeHint(b) * 2);
  json::Writer w(out, json::Writer::Style::kIndented);
  writeBatch(w, b);
  w.Finish();
  return out;
}

BatchPayload BatchFromSnapshot(std::string_view collectorID, std::string_view hostname,
                               std::string_view endpoint, Snapshot&& snap) {
  // The three texts are copied before anything is moved. They may be views into `snap`, as in
  // JSONPreviewBatch, so the moves below must not come to include the strings they point at.
  BatchPayload b;
  b.CollectorID = collectorID;
  b.Hostname = hostname;
  b.Endpoint = endpoint;
  // The time is that of this call, not the snapshot's NowUnix.
  b.Timestamp = TimestampText(std::chrono::system_clock::now());
  b.Levels = std::move(snap.Levels);
  b.Counters = std::move(snap.Counters);
  b.HTTP = std::move(snap.HTTP);
  b.TopErrors = std::move(snap.TopErrors);
  b.Sources = std::move(snap.Sources);
  return b;
}

std::string TimestampText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the remainder is not negative even before 1970: -0.25 s
  // splits into second -1 and 750000000 ns.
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
  // The trimming below relies on this test: with a fraction of zero it would find no digit to stop
  // at.
  if (ns != 0) {
    char frac[10];
    // Nine digits and the terminator fill the buffer exactly. 12000000 ns gives "012000000",
    // trimmed to "012".
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(ns));
    size_t len = 9;
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, len);
  }
  out.push_back('Z');
  return out;
}

// Works on bytes, so the length stays the same and a two-byte UTF-8 character becomes "__". A
// leading digit is kept; PromText puts "level_" or "http_" in front, so its names still start with
// a letter.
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

std::string PromText(const Snapshot& s) {
  std::vector<std::pair<std::string, uint64_t>> entries;
  entries.reserve(s.Counters.size() + s.Levels.size() + s.HTTP.size());
  // Counters keep their own names, while a class such as "2xx" becomes "http_2xx_total".
  for (const auto& [k, v] : s.Counters) entries.emplace_back(k, v);
  for (const auto& [k, v] : s.Levels) entries.emplace_back("level_" + sanitizeKey(k) + "_total", v);
  for (const auto& [k, v] : s.HTTP) entries.emplace_back("http_" + sanitizeKey(k) + "_total", v);
  // Each map's entries were added as a block, so the merged list has to be sorted by its final
  // names. The uptime is written apart and stays first.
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
  appendLatencyHistogram(out, s);
  return out;
}

std::string EncodeFilesDocument(const std::vector<FileStatus>& files) {
  return EncodeFilesDocument(files, {});
}

std::string EncodeFilesDocument(const std::vector<FileStatus>& files,
                                const std::vector<SourceLabels>& sources) {
  std::string out;
  {
    // The inner scope ends the writer's life before the line feed is appended to the string it
    // writes to.
    json::Writer w(out);
    w.BeginArray();
    for (const auto& f : files) {
      w.BeginObject();
      w.Key("path");
      w.String(f.Path);
      w.Key("pattern");
      w.String(f.Pattern);
      w.Key("state");
      w.String(f.State);
      w.Key("offset");
      w.Int(f.Offset);
      w.Key("size");
      w.Int(f.Size);
      w.Key("lines");
      w.Uint(f.Lines);
      w.Key("rotations");
      w.Uint(f.Rotations);
      w.Key("last_error");
      w.String(f.LastError);
      w.Key("last_read_unix");
      w.Int(f.LastReadUnix);
      if (!sources.empty()) {
        w.Key("labels");
        // An index past the list falls back to the first source. The test for an empty list above
        // is what makes element 0 exist.
        writeLabels(w, sources[f.Source < sources.size() ? f.Source : 0]);
      }
      w.EndObject();
    }
    w.EndArray();
    w.Finish();
  }
  out.push_back('\n');
  return out;
}

std::string PromFilesText(uint64_t followed, uint64_t waiting) {
  // Both lines end with a line feed, so the text can be joined directly to the output of PromText.
  return "files_followed " + u64(followed) + "\nfiles_waiting " + u64(waiting) + "\n";
}

std::string JSONPreviewBatch(Snapshot&& snap) {
  // BatchFromSnapshot moves only the maps out of snap, so its texts can go in too.
  return EncodeBatchIndented(
      BatchFromSnapshot(snap.CollectorID, snap.Hostname, snap.Endpoint, std::move(snap)));
}

}  // namespace quellan
