// The quellan_ families: what they hold, and their text exposition.
#include "pipeline/families.h"

#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "base/text.h"
#include "pipeline/metrics.h"
#include "reader/reader.h"

namespace quellan {
namespace {

// The order here is the order of the samples, and a class without lines is still listed at 0.
constexpr std::string_view kHTTPClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
// Paired by index with the counter names in CollectFamilies; the two lists must keep the same
// order and length.
constexpr std::string_view kBatchResults[] = {"sent", "failed", "dropped"};

// A missing key counts as 0, so callers need not know whether a counter has been touched yet.
uint64_t countOf(const CountMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// Works on a copy, since the same source labels serve many samples. The new label comes last,
// after those of the source.
LabelSet with(const LabelSet& base, std::string_view name, std::string_view value) {
  LabelSet out = base;
  out.push_back(Label{std::string(name), std::string(value)});
  return out;
}

Family family(std::string_view name, std::string_view help, FamilyType type) {
  Family f;
  f.Name = name;
  f.Help = help;
  f.Type = type;
  return f;
}

// AppendFamilies writes the suffix directly behind the family name, which is how a histogram's
// "_bucket", "_sum" and "_count" lines share one family.
void add(Family& f, LabelSet labels, double v, std::string_view suffix = {}) {
  f.Samples.push_back(Sample{std::string(suffix), std::move(labels), v});
}

// Each of `known` at 0 or its count, then the keys of `m` outside `known` in key order.
void addByLabel(Family& f, const LabelSet& source, std::string_view label, const CountMap& m,
                std::span<const std::string_view> known) {
  // With the HTTP classes as `known` and counts of 7 for "2xx" and 1 for "odd", this gives 1xx 0,
  // 2xx 7, 3xx 0, 4xx 0, 5xx 0 and then odd 1.
  for (std::string_view k : known) add(f, with(source, label, k), double(countOf(m, k)));
  for (const auto& [k, v] : m) {
    bool isKnown = false;
    // Known keys were written above, and a second sample with the same labels would duplicate the
    // series. An empty `known` lets every key of `m` through.
    for (std::string_view kk : known) isKnown = isKnown || kk == k;
    if (!isKnown) add(f, with(source, label, k), double(v));
  }
}

void addLatency(Family& f, const SourceCounts& s) {
  // LatencyAtMost[i] belongs to bound i, so both arrays must have the same length and order. The
  // counts go out as they are, without being summed here.
  for (std::size_t i = 0; i < s.LatencyAtMost.size(); ++i) {
    // Bounds are held in milliseconds and exported in seconds: 250 becomes "0.25".
    add(f, with(s.Labels, "le", promValue(LatencyHistogram::kExportBoundsMs[i] / 1000.0)),
        double(s.LatencyAtMost[i]), "_bucket");
  }
  // The +Inf bucket and "_count" must be the same number. A source without latencies still gets
  // its whole set of series at 0, unlike the histogram in PromText.
  add(f, with(s.Labels, "le", "+Inf"), double(s.Latency.Count), "_bucket");
  add(f, s.Labels, double(s.Latency.SumMs) / 1000.0, "_sum");
  add(f, s.Labels, double(s.Latency.Count), "_count");
}

uint64_t unread(const FileStatus& f) {
  // A file can be shorter than the offset, for instance after a truncation. Comparing before
  // subtracting gives 0 there, where the cast of a negative difference would give a huge number.
  return f.Size > f.Offset ? static_cast<uint64_t>(f.Size - f.Offset) : 0;
}

std::string_view typeName(FamilyType t) {
  switch (t) {
    case FamilyType::kCounter:
      return "counter";
    case FamilyType::kHistogram:
      return "histogram";
    // Gauge leaves the switch to share the final return, which also covers a value outside the
    // enumerators.
    case FamilyType::kGauge:
      break;
  }
  return "gauge";
}

// HELP text escapes: backslash and line feed.
void appendHelp(std::string& out, std::string_view help) {
  // Double quotes stay as they are, because HELP text is not quoted; promLabelValue has to escape
  // them too.
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

// What today's names count, for their HELP lines.
std::string legacyHelp(std::string_view name) {
  // Built on the first call and kept. The views point at string literals, so they stay valid for
  // the life of the program.
  static const std::map<std::string_view, std::string_view, std::less<>> kHelp = {
      {"collector_uptime_seconds", "Seconds since the agent started."},
      {"lines_total", "Lines read, blank ones included."},
      {"parse_errors_total", "Blank lines, which have no level."},
      {"dropped_lines_total", "Lines dropped because the line queue was full."},
      {"rotate_events_total", "Rotations and truncations of followed files."},
      {"batches_sent_total", "Batches the endpoint accepted."},
      {"batches_failed_total", "Delivery attempts that failed."},
      {"batches_dropped_total", "Batches given up on or not queued."},
      {"line_latency_seconds", "Latencies the lines reported."},
      {"files_followed", "Files being read."},
      {"files_waiting", "Configured entries with no readable file."},
      {"dashboard_connections_refused_total",
       "Dashboard connections refused at the connection limit."},
  };
  // Exact names go first, then the prefixes that PromText gives to levels and HTTP classes, then a
  // general sentence, so no name is left without a text.
  if (auto it = kHelp.find(name); it != kHelp.end()) return std::string(it->second);
  if (name.starts_with("level_")) return "Lines at one level; quellan_lines_total has it as a label.";
  if (name.starts_with("http_")) {
    return "Lines of one HTTP status class; quellan_http_lines_total has it as a label.";
  }
  return "A quellan count; see the quellan_ families.";
}

// The metric name a sample or HELP/TYPE line is about: up to a blank or '{'.
std::string_view nameOf(std::string_view line) {
  // Returns a view into `line`: "lines_total 5" gives "lines_total", and a bucket line stops at
  // its brace. For a TYPE line the caller cuts off "# TYPE " first, or the result would be "#".
  const size_t end = line.find_first_of(" {");
  return end == std::string_view::npos ? line : line.substr(0, end);
}

}  // namespace

std::string promValue(double v) {
  // NaN and the infinities must be dealt with before the floor test and the cast below.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  std::to_chars_result r;
  // Whole numbers are printed as integers, so 1700000000 does not turn into "1.7e+09". The limit
  // lies just under 2^63, about 9.22e18, beyond which the cast to int64_t would be undefined.
  if (v == std::floor(v) && std::fabs(v) < 9.2e18) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
  } else {
    // Gives the shortest text that reads back as the same double, so 0.25 stays "0.25".
    r = std::to_chars(buf, buf + sizeof buf, v);
  }
  return std::string(buf, r.ptr);
}

std::string promLabelValue(std::string_view v) {
  // Invalid bytes are replaced before escaping. The loop can then go byte by byte, since a
  // backslash, quote or line feed does not occur inside a multi-byte UTF-8 character.
  const std::string valid = isValidUTF8(v) ? std::string(v) : replaceInvalidUTF8(v);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

SourceCounts SourceFromSnapshot(const Snapshot& s) {
  // Labels are left empty, so the samples of a run without named sources carry no source labels.
  SourceCounts c;
  c.Levels = s.Levels;
  c.HTTP = s.HTTP;
  if (s.TopErrors) {
    // The keywords come from the snapshot's top list, so how many are exported depends on how the
    // snapshot was taken.
    for (const auto& kv : *s.TopErrors) c.ErrorKeywords.emplace(kv.Key, kv.Value);
  }
  // Blank lines are counted under the parse error counter.
  c.BlankLines = countOf(s.Counters, kParseErrorsTotal);
  c.DroppedLines = countOf(s.Counters, kDroppedLinesTotal);
  c.Rotations = countOf(s.Counters, kRotateEventsTotal);
  c.Latency = s.Latency;
  c.LatencyAtMost = s.LatencyAtMost;
  return c;
}

SourceCounts SourceFromView(const SourceView& v) {
  SourceCounts c;
  // Keeps the order in which the view lists its labels; that order reaches the exposition
  // unchanged.
  for (const auto& [name, value] : v.Labels) c.Labels.push_back(Label{name, value});
  c.Levels = v.Levels;
  c.HTTP = v.HTTP;
  c.ErrorKeywords = v.ErrorKeywords;
  c.BlankLines = v.BlankLines;
  c.DroppedLines = v.DroppedLines;
  c.Rotations = v.Rotations;
  c.Latency = v.Latency;
  c.LatencyAtMost = v.LatencyAtMost;
  return c;
}

void FillSourceFiles(Snapshot& s, const std::vector<FileStatus>& files) {
  // Besides saving work, this guarantees that element 0 exists for the fallback below.
  if (s.Sources.empty()) return;
  // Both figures are summed up afresh, so calling this again on the same snapshot does not double
  // them.
  for (auto& v : s.Sources) v.Files = v.UnreadBytes = 0;
  for (const auto& f : files) {
    // A file whose source index is out of range is charged to the first source, as CollectFamilies
    // and EncodeFilesDocument also do.
    SourceView& v = s.Sources[f.Source < s.Sources.size() ? f.Source : 0];
    // A file in another state is not counted here, though its unread bytes are still added below.
    if (f.State == "reading" || f.State == "draining") ++v.Files;
    v.UnreadBytes += unread(f);
  }
}

std::vector<Family> CollectFamilies(const FamilyInputs& in) {
  // Totals must not be null. It supplies the batch, delivery, start and reload figures even when
  // the caller passes its own sources.
  const Snapshot& t = *in.Totals;
  std::vector<SourceCounts> own;
  // Sources given by the caller win, then the snapshot's own, and failing both the totals stand in
  // as one unlabelled source. The chosen list therefore has at least one entry, which sourceOf
  // below depends on.
  if (in.Sources.empty() && t.Sources.empty()) own.push_back(SourceFromSnapshot(t));
  if (in.Sources.empty()) {
    for (const auto& v : t.Sources) own.push_back(SourceFromView(v));
  }
  const std::vector<SourceCounts>& sources = in.Sources.empty() ? own : in.Sources;

  std::vector<Family> out;
  // Builds one family with the samples of all sources in it, so that its HELP and TYPE lines
  // appear once however many sources there are.
  auto perSource = [&](std::string_view name, std::string_view help, FamilyType type,
                       auto&& fill) {
    Family f = family(name, help, type);
    for (const auto& s : sources) fill(f, s);
    out.push_back(std::move(f));
  };

  // The order of these calls is the order of the families in the text.
  perSource("quellan_lines_total", "Lines read with a level, by level.", FamilyType::kCounter,
            [](Family& f, const SourceCounts& s) { addByLabel(f, s.Labels, "level", s.Levels, kLevels); });
  perSource("quellan_blank_lines_total", "Blank lines read; they have no level.",
            FamilyType::kCounter,
            [](Family& f, const SourceCounts& s) { add(f, s.Labels, double(s.BlankLines)); });
  perSource("quellan_http_lines_total", "Lines with an HTTP status, by status class.",
            FamilyType::kCounter, [](Family& f, const SourceCounts& s) {
              addByLabel(f, s.Labels, "class", s.HTTP, kHTTPClasses);
            });
  perSource("quellan_error_keywords_total", "Error keywords found in lines, by keyword.",
            FamilyType::kCounter, [](Family& f, const SourceCounts& s) {
              // No keyword is known in advance, so a source without any adds no sample.
              addByLabel(f, s.Labels, "keyword", s.ErrorKeywords, {});
            });
  perSource("quellan_line_latency_seconds", "Latencies the lines reported.",
            FamilyType::kHistogram, addLatency);
  perSource("quellan_dropped_lines_total", "Lines dropped because the line queue was full.",
            FamilyType::kCounter,
            [](Family& f, const SourceCounts& s) { add(f, s.Labels, double(s.DroppedLines)); });
  perSource("quellan_rotations_total", "Rotations and truncations of followed files.",
            FamilyType::kCounter,
            [](Family& f, const SourceCounts& s) { add(f, s.Labels, double(s.Rotations)); });

  {
    Family f = family("quellan_batches_total", "Batches by how their delivery ended.",
                      FamilyType::kCounter);
    // Same order as kBatchResults, which drives the loop below. These counts come from the totals
    // and carry no source label.
    const std::string_view keys[] = {kBatchesSentTotal, kBatchesFailedTotal, kBatchesDroppedTotal};
    for (std::size_t i = 0; i < std::size(kBatchResults); ++i) {
      add(f, LabelSet{{"result", std::string(kBatchResults[i])}}, double(countOf(t.Counters, keys[i])));
    }
    out.push_back(std::move(f));
  }

  if (in.Files) {
    // The fallback to 0 matches FillSourceFiles, so both put a stray file under the same source.
    auto sourceOf = [&](const FileStatus& f) -> std::size_t {
      return f.Source < sources.size() ? f.Source : 0;
    };
    Family states = family("quellan_files", "Followed and waiting files, by state.",
                           FamilyType::kGauge);
    // One map per source, indexed like `sources`. A source without files keeps an empty map and
    // still shows the known states at 0.
    std::vector<CountMap> byState(sources.size());
    for (const auto& f : *in.Files) ++byState[sourceOf(f)][f.State];
    for (std::size_t i = 0; i < sources.size(); ++i) {
      addByLabel(states, sources[i].Labels, "state", byState[i], kFileStates);
    }
    out.push_back(std::move(states));

    Family unreadF = family("quellan_file_unread_bytes",
                            "Bytes of the followed files past the reader's offset.",
                            FamilyType::kGauge);
    // Without per-file metrics the bytes are summed by source, so the number of series does not
    // grow with the number of files.
    if (!in.FileMetrics) {
      std::vector<uint64_t> sum(sources.size());
      for (const auto& f : *in.Files) sum[sourceOf(f)] += unread(f);
      for (std::size_t i = 0; i < sources.size(); ++i) {
        add(unreadF, sources[i].Labels, double(sum[i]));
      }
      out.push_back(std::move(unreadF));
    } else {
      // One series a path; a path read twice (listed twice) adds up, under
      // the source of its first reading.
      struct PathFigures {
        uint64_t lines = 0, bytes = 0;
        std::size_t source = 0;
      };
      // Sorted by path, so the two families below list their files in the same steady order.
      std::map<std::string, PathFigures> byPath;
      for (const auto& f : *in.Files) {
        if (f.State == "waiting") continue;
        // try_emplace leaves an existing entry alone, and `fresh` is true just for the first
        // reading. A path met twice with 10 and 15 lines ends at 25.
        auto [it, fresh] = byPath.try_emplace(f.Path);
        if (fresh) it->second.source = sourceOf(f);
        it->second.lines += f.Lines;
        it->second.bytes += unread(f);
      }
      Family linesF = family("quellan_file_lines_total", "Lines read from each file.",
                             FamilyType::kCounter);
      for (const auto& [path, v] : byPath) {
        const LabelSet& src = sources[v.source].Labels;
        add(linesF, with(src, "path", path), double(v.lines));
        add(unreadF, with(src, "path", path), double(v.bytes));
      }
      // Both families are filled in one loop but appended one after the other, since the samples
      // of a family must stay together in the text.
      out.push_back(std::move(unreadF));
      out.push_back(std::move(linesF));
    }
  }

  // The queue is optional; without it neither its length nor its capacity is announced.
  if (in.LineQueue) {
    Family len = family("quellan_line_queue_length", "Lines waiting in the line queue.",
                        FamilyType::kGauge);
    add(len, {}, double(in.LineQueue->Length));
    out.push_back(std::move(len));
    Family cap = family("quellan_line_queue_capacity", "Lines the line queue holds at most.",
                        FamilyType::kGauge);
    add(cap, {}, double(in.LineQueue->Capacity));
    out.push_back(std::move(cap));
  }

  Family last = family("quellan_last_delivery_timestamp_seconds",
                       "Unix time of the last batch the endpoint accepted; 0 before the first.",
                       FamilyType::kGauge);
  add(last, {}, double(t.LastSentUnix));
  out.push_back(std::move(last));
  Family start = family("quellan_start_time_seconds", "Unix time the agent started.",
                        FamilyType::kGauge);
  add(start, {}, t.StartUnixSeconds);
  out.push_back(std::move(start));
  Family build = family("quellan_build_info", "The version and commit the agent was built from.",
                        FamilyType::kGauge);
  // The information is in the labels and the value is a constant 1, so it can be joined to other
  // series by multiplication.
  add(build, LabelSet{{"version", in.Version}, {"commit", in.Commit}}, 1);
  out.push_back(std::move(build));
  Family reload = family("quellan_config_last_reload_successful",
                         "1 when the last configuration reload took (or none was asked), else 0.",
                         FamilyType::kGauge);
  add(reload, {}, t.LastReloadOK ? 1 : 0);
  out.push_back(std::move(reload));
  return out;
}

void AppendFamilies(std::string& out, const std::vector<Family>& families) {
  // A family without samples still gets its HELP and TYPE lines.
  for (const auto& f : families) {
    out += "# HELP ";
    out += f.Name;
    out.push_back(' ');
    appendHelp(out, f.Help);
    out += "\n# TYPE ";
    out += f.Name;
    out.push_back(' ');
    out += typeName(f.Type);
    out.push_back('\n');
    for (const auto& s : f.Samples) {
      out += f.Name;
      // The suffix belongs to the sample alone; HELP and TYPE above carry the bare family name.
      out += s.Suffix;
      // No braces are written without labels. With one, a line reads
      // quellan_http_lines_total{class="5xx"} 3.
      if (!s.Labels.empty()) {
        out.push_back('{');
        for (std::size_t i = 0; i < s.Labels.size(); ++i) {
          if (i > 0) out.push_back(',');
          out += s.Labels[i].Name;
          out += "=\"";
          out += promLabelValue(s.Labels[i].Value);
          out.push_back('"');
        }
        out.push_back('}');
      }
      out.push_back(' ');
      out += promValue(s.Value);
      out.push_back('\n');
    }
  }
}

// Copies the input lines unchanged and in order, putting HELP and TYPE lines ahead of the first
// sample of a name. It reads one line at a time, so a TYPE line must come before the histogram
// samples it covers.
std::string AnnotateLegacyExposition(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  // Holds its own copies of the names; the transparent comparison lets a view be looked up without
  // building a string.
  std::set<std::string, std::less<>> announced;
  std::string_view histogram;  // the last histogram TYPE seen: its _bucket/_sum/_count belong to it
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // The line keeps its line feed, and a last line without one runs to the end. Either way at
    // least one byte is removed, so the loop ends.
    const std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    if (line.starts_with("# TYPE ")) {
      const std::string_view name = nameOf(line.substr(7));
      // The input already has the TYPE line, so only HELP is added before it. Recording the name
      // keeps its samples from being announced again.
      if (!announced.contains(name)) {
        out += "# HELP ";
        out += name;
        out.push_back(' ');
        out += legacyHelp(name);
        out.push_back('\n');
        announced.emplace(name);
      }
      // Later samples are matched against this name until another histogram is declared.
      if (line.find(" histogram") != std::string_view::npos) histogram = name;
      out += line;
      continue;
    }
    // Other comments and empty lines name no metric and pass through as they are.
    if (line.starts_with("#") || line == "\n") {
      out += line;
      continue;
    }
    std::string_view name = nameOf(line);
    if (!histogram.empty() && name.starts_with(histogram)) {
      const std::string_view rest = name.substr(histogram.size());
      // Turns "line_latency_seconds_bucket" into "line_latency_seconds", which its TYPE line has
      // already announced. The rest must match exactly, so a metric that merely starts with the
      // same text keeps its own name.
      if (rest == "_bucket" || rest == "_sum" || rest == "_count") name = histogram;
    }
    if (!announced.contains(name)) {
      out += "# HELP ";
      out += name;
      out.push_back(' ');
      out += legacyHelp(name);
      out += "\n# TYPE ";
      out += name;
      // The type is read off the name: "lines_total" is announced as a counter, "files_waiting" as
      // a gauge.
      out += name.ends_with("_total") ? " counter\n" : " gauge\n";
      announced.emplace(name);
    }
    out += line;
  }
  return out;
}

}  // namespace quellan
