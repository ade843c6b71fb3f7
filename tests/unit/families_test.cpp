// The quellan_ families: the series a known run gives, the ones present at 0
// from the start, the per-file series, the exposition's escapes, and today's
// /metrics lines kept byte for byte under the comments added to them.
#include "pipeline/families.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include "classify/tally.h"
#include "config/config.h"
#include "config/decoder.h"
#include "pipeline/documents.h"
#include "reader/reader.h"
#include "test_util.h"

namespace quellan {
namespace {

// The exposition's samples as "name{labels}" -> value text; a sample that
// appears twice fails the test.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] == '#') continue;
    // The split is at the last space because label values may hold spaces of their own, while the
    // value after the last space has none.
    const size_t sp = l.rfind(' ');
    // emplace keeps the first value and reports the repeat, so a series written twice fails here
    // instead of vanishing in the map. It is an EXPECT because the ASSERT macros can't be used in
    // a function that returns a value.
    EXPECT_TRUE(out.emplace(l.substr(0, sp), l.substr(sp + 1)).second) << "twice: " << l;
  }
  return out;
}

std::string render(const FamilyInputs& in) {
  std::string out;
  AppendFamilies(out, CollectFamilies(in));
  return out;
}

// Source keeps its default here; tests with labelled sources set it afterwards.
FileStatus file(std::string path, std::string state, int64_t offset, int64_t size, uint64_t lines) {
  FileStatus f;
  f.Path = std::move(path);
  f.Pattern = "/var/log/*.log";
  f.State = std::move(state);
  f.Offset = offset;
  f.Size = size;
  f.Lines = lines;
  return f;
}

// A run of real lines through the classifier, with drops, a rotation and
// batches, against the series it must give.
TEST(Families, AKnownRun) {
  // Nine lines: INFO and ERROR twice, WARN and DEBUG once, one with no level that counts as
  // UNKNOWN, and two blank. Three carry a status (200, 503, 404), three a latency, and "timeout"
  // and "refused" appear once each.
  const std::vector<std::string> lines = {
      "2026-01-02 10:00:00 INFO GET /a HTTP/1.1\" 200 latency=23ms",
      "2026-01-02 10:00:01 ERROR GET /b HTTP/1.1\" 503 upstream timeout latency=1840ms",
      "2026-01-02 10:00:02 WARN disk almost full",
      "",
      "2026-01-02 10:00:03 ERROR connection refused",
      "2026-01-02 10:00:04 DEBUG cache warm",
      "no level at all",
      "",
      "2026-01-02 10:00:05 INFO GET /c HTTP/1.1\" 404 latency=5003ms",
  };
  LineTally t;
  TallyLines(lines, t);
  auto m = NewMetrics({});
  m->ApplyTally(t);
  // Dropped lines are counted apart: these 5 raise quellan_dropped_lines_total but are not part of
  // lines_total, which stays at 9 in the sum checked at the end.
  m->IncDroppedLines(5);
  m->IncRotate(2);
  m->IncBatchesSent(3);
  m->IncBatchesFailed(1);
  const Snapshot s = m->Snapshot("id", "host", "ep", std::numeric_limits<int64_t>::max());

  const std::vector<FileStatus> files = {file("/var/log/a.log", "reading", 100, 160, 7),
                                         file("/var/log/b.log", "draining", 50, 40, 2),
                                         file("/var/log/*.gz", "waiting", 0, 0, 0)};
  FamilyInputs in;
  // FamilyInputs holds pointers to the snapshot and the file list, so both have to outlive the
  // calls to render.
  in.Totals = &s;
  in.Files = &files;
  in.LineQueue = QueueFigures{12, 5000};
  in.Version = "1.2.3";
  in.Commit = "abc123";
  const auto got = samples(render(in));

  // The latencies 23, 1840 and 5003 ms enter at the bounds 0.025, 2.5 and 10, and since buckets
  // are cumulative the counts read 1, 2 and 3 from there on; their sum is 6.866 s. Times that
  // change from run to run are taken from the snapshot. The reload gauge is 1 although no reload
  // was noted.
  const std::map<std::string, std::string> want = {
      {"quellan_lines_total{level=\"DEBUG\"}", "1"},
      {"quellan_lines_total{level=\"ERROR\"}", "2"},
      {"quellan_lines_total{level=\"INFO\"}", "2"},
      {"quellan_lines_total{level=\"TRACE\"}", "0"},
      {"quellan_lines_total{level=\"UNKNOWN\"}", "1"},
      {"quellan_lines_total{level=\"WARN\"}", "1"},
      {"quellan_blank_lines_total", "2"},
      {"quellan_http_lines_total{class=\"1xx\"}", "0"},
      {"quellan_http_lines_total{class=\"2xx\"}", "1"},
      {"quellan_http_lines_total{class=\"3xx\"}", "0"},
      {"quellan_http_lines_total{class=\"4xx\"}", "1"},
      {"quellan_http_lines_total{class=\"5xx\"}", "1"},
      {"quellan_error_keywords_total{keyword=\"refused\"}", "1"},
      {"quellan_error_keywords_total{keyword=\"timeout\"}", "1"},
      {"quellan_line_latency_seconds_bucket{le=\"0.001\"}", "0"},
      {"quellan_line_latency_seconds_bucket{le=\"0.0025\"}", "0"},
      {"quellan_line_latency_seconds_bucket{le=\"0.005\"}", "0"},
      {"quellan_line_latency_seconds_bucket{le=\"0.01\"}", "0"},
      {"quellan_line_latency_seconds_bucket{le=\"0.025\"}", "1"},
      {"quellan_line_latency_seconds_bucket{le=\"0.05\"}", "1"},
      {"quellan_line_latency_seconds_bucket{le=\"0.1\"}", "1"},
      {"quellan_line_latency_seconds_bucket{le=\"0.25\"}", "1"},
      {"quellan_line_latency_seconds_bucket{le=\"0.5\"}", "1"},
      {"quellan_line_latency_seconds_bucket{le=\"1\"}", "1"},
      {"quellan_line_latency_seconds_bucket{le=\"2.5\"}", "2"},
      {"quellan_line_latency_seconds_bucket{le=\"5\"}", "2"},
      {"quellan_line_latency_seconds_bucket{le=\"10\"}", "3"},
      {"quellan_line_latency_seconds_bucket{le=\"+Inf\"}", "3"},
      {"quellan_line_latency_seconds_sum", "6.866"},
      {"quellan_line_latency_seconds_count", "3"},
      {"quellan_dropped_lines_total", "5"},
      {"quellan_rotations_total", "2"},
      {"quellan_batches_total{result=\"sent\"}", "3"},
      {"quellan_batches_total{result=\"failed\"}", "1"},
      {"quellan_batches_total{result=\"dropped\"}", "0"},
      {"quellan_files{state=\"waiting\"}", "1"},
      {"quellan_files{state=\"reading\"}", "1"},
      {"quellan_files{state=\"draining\"}", "1"},
      {"quellan_files{state=\"refused\"}", "0"},
      {"quellan_files{state=\"error\"}", "0"},
      // 60 bytes past a.log's offset; b.log shrank below its offset and has none.
      {"quellan_file_unread_bytes", "60"},
      {"quellan_line_queue_length", "12"},
      {"quellan_line_queue_capacity", "5000"},
      {"quellan_last_delivery_timestamp_seconds", std::to_string(s.LastSentUnix)},
      {"quellan_start_time_seconds", promValue(s.StartUnixSeconds)},
      {"quellan_build_info{version=\"1.2.3\",commit=\"abc123\"}", "1"},
      {"quellan_config_last_reload_successful", "1"},
  };
  // Whole maps are compared, so a series that is not listed above fails the test just as a missing
  // or wrong one does. A new family has to be added to the list.
  EXPECT_EQ(got, want);

  // The levels and the blank lines add up to today's lines_total.
  uint64_t sum = 0;
  // The brace in the prefix limits the sum to the samples labelled by level: 1 + 2 + 2 + 0 + 1 + 1
  // = 7, and the two blank lines make it 9.
  for (const auto& [k, v] : got) {
    if (k.starts_with("quellan_lines_total{")) sum += std::stoull(v);
  }
  EXPECT_EQ(sum + std::stoull(got.at("quellan_blank_lines_total")), s.Counters.at("lines_total"));
  EXPECT_GT(s.LastSentUnix, 0);
  // 1.7e9 seconds is in November 2023, so this tells a Unix time from a count of seconds since the
  // process or the machine started.
  EXPECT_GT(s.StartUnixSeconds, 1.7e9);
}

// Before anything has happened, every series whose labels are known in
// advance is there at 0, with its HELP and TYPE; the ones with unknown labels
// have their comments and no samples.
TEST(Families, FreshRegistryHasEveryKnownSeriesAtZero) {
  auto m = NewMetrics({});
  // The reload gauge reads 1 when nothing was noted, as in AKnownRun. Noting a failed reload
  // brings it to 0, so it can share the loop of zero checks below.
  m->NoteReload(false);
  const Snapshot s = m->Snapshot("id", "host", "ep", 8);
  FamilyInputs in;
  in.Totals = &s;
  const std::string text = render(in);
  const auto got = samples(text);
  for (std::string_view level : kLevels) {
    // at() throws when the series is missing, which fails the test as well; a missing series is
    // never taken for one at 0.
    EXPECT_EQ(got.at("quellan_lines_total{level=\"" + std::string(level) + "\"}"), "0") << level;
  }
  for (const char* c : {"1xx", "2xx", "3xx", "4xx", "5xx"}) {
    EXPECT_EQ(got.at(std::string("quellan_http_lines_total{class=\"") + c + "\"}"), "0") << c;
  }
  for (const char* r : {"sent", "failed", "dropped"}) {
    EXPECT_EQ(got.at(std::string("quellan_batches_total{result=\"") + r + "\"}"), "0") << r;
  }
  for (const char* n : {"quellan_blank_lines_total", "quellan_dropped_lines_total",
                        "quellan_rotations_total", "quellan_line_latency_seconds_count",
                        "quellan_line_latency_seconds_bucket{le=\"+Inf\"}",
                        "quellan_last_delivery_timestamp_seconds",
                        "quellan_config_last_reload_successful"}) {
    EXPECT_EQ(got.at(n), "0") << n;
  }
  // Without a file table or a queue their families are left out.
  EXPECT_EQ(text.find("quellan_files"), std::string::npos);
  EXPECT_EQ(text.find("quellan_line_queue"), std::string::npos);

  // HELP, then TYPE, once for each family, before its samples.
  for (const Family& f : CollectFamilies(in)) {
    // The space after the name keeps a family from matching another one whose name merely begins
    // the same way.
    const size_t help = text.find("# HELP " + f.Name + " ");
    const size_t type = text.find("# TYPE " + f.Name + " ");
    ASSERT_NE(help, std::string::npos) << f.Name;
    EXPECT_EQ(text.find("# HELP " + f.Name + " ", help + 1), std::string::npos) << f.Name;
    // The byte after the end of the HELP line must be the start of the TYPE line, so nothing can
    // stand between them.
    EXPECT_EQ(text.find('\n', help) + 1, type) << f.Name;
    if (!f.Samples.empty()) {
      // The first line that starts with the family's name must come right after its TYPE line.
      // Histogram samples pass too, because name_bucket begins with the name. Families with no
      // samples, such as keywords before one is seen, are skipped.
      EXPECT_EQ(text.find('\n', type) + 1, text.find("\n" + f.Name, type) + 1) << f.Name;
    }
    EXPECT_TRUE(f.Name.starts_with("quellan_")) << f.Name;
  }
}

// With file_metrics, one series a path: a path listed twice adds up, a
// waiting entry has none, and the label value is escaped; without, one sum.
TEST(Families, PerFileSeriesOnlyWhenAsked) {
  auto m = NewMetrics({});
  const Snapshot s = m->Snapshot("id", "host", "ep", 8);
  // Unread bytes are 20 and 5 for the two a.log entries, 9 for the odd name and 0 for the other
  // two, 34 in all. By path, a.log has 20 + 5 = 25 unread bytes and 4 + 4 = 8 lines.
  const std::vector<FileStatus> files = {
      file("/var/log/a.log", "reading", 10, 30, 4),
      file("/var/log/a.log", "reading", 25, 30, 4),
      file("/var/log/we\"ird\\name\n.log", "reading", 0, 9, 1),
      file("/var/log/bad\xff.log", "error", 0, 0, 0),
      file("/var/log/*.gz", "waiting", 0, 0, 0),
  };
  FamilyInputs in;
  in.Totals = &s;
  in.Files = &files;
  EXPECT_EQ(samples(render(in)).at("quellan_file_unread_bytes"), "34");
  EXPECT_EQ(render(in).find("quellan_file_lines_total"), std::string::npos);

  // The same inputs with the flag on. The series by path now replace the single sum, which is
  // absent from the expected map.
  in.FileMetrics = true;
  const auto got = samples(render(in));
  const std::map<std::string, std::string> want = {
      {"quellan_file_unread_bytes{path=\"/var/log/a.log\"}", "25"},
      {"quellan_file_unread_bytes{path=\"/var/log/bad\xEF\xBF\xBD.log\"}", "0"},
      {"quellan_file_unread_bytes{path=\"/var/log/we\\\"ird\\\\name\\n.log\"}", "9"},
      {"quellan_file_lines_total{path=\"/var/log/a.log\"}", "8"},
      {"quellan_file_lines_total{path=\"/var/log/bad\xEF\xBF\xBD.log\"}", "0"},
      {"quellan_file_lines_total{path=\"/var/log/we\\\"ird\\\\name\\n.log\"}", "1"},
  };
  std::map<std::string, std::string> perFile;
  for (const auto& [k, v] : got) {
    // The underscore after "file" leaves out quellan_files, which is counted by state and not by
    // path.
    if (k.starts_with("quellan_file_")) perFile.emplace(k, v);
  }
  EXPECT_EQ(perFile, want);
}

// A source's labels come first on each of its series; agent-wide series carry none.
TEST(Families, SourceLabelsLeadEachSourceSeries) {
  auto m = NewMetrics({});
  m->IncLevel("ERROR", 4);
  const Snapshot s = m->Snapshot("id", "host", "ep", 8);
  // The source's counts are taken from the registry's own snapshot, so the ERROR count of 4 is
  // known; the labels are added by hand. The quote in the team value must come out escaped, as in
  // any other label value.
  SourceCounts nginx = SourceFromSnapshot(s);
  nginx.Labels = {{"service", "nginx"}, {"team", "ed\"ge"}};
  FamilyInputs in;
  in.Totals = &s;
  in.Sources = {nginx};
  const auto got = samples(render(in));
  EXPECT_EQ(got.at("quellan_lines_total{service=\"nginx\",team=\"ed\\\"ge\",level=\"ERROR\"}"), "4");
  EXPECT_EQ(got.at("quellan_line_latency_seconds_bucket{service=\"nginx\",team=\"ed\\\"ge\",le=\"+Inf\"}"),
            "0");
  // Batches belong to the agent as a whole, so this series has its own result label and no source
  // labels in front of it.
  EXPECT_EQ(got.at("quellan_batches_total{result=\"sent\"}"), "0");
}

// Values are written in short form that keeps the double's digits, with whole numbers free of a
// decimal point or exponent even at 16 digits. Minus zero prints as 0. 9007199254740993 is 2^53 +
// 1, which a double can't hold, so the literal is already ...992 before promValue sees it.
TEST(Families, ValuesAndLabelValuesAsTheExpositionWritesThem) {
  struct {
    double v;
    std::string want;
  } values[] = {
      {0, "0"},
      {-0.0, "0"},
      {42, "42"},
      {9007199254740993.0, "9007199254740992"},
      {0.023, "0.023"},
      {6.866, "6.866"},
      {1798727054.6755044, "1798727054.6755044"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : values) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(promValue(c.v), c.want);
  }
  // Backslash, quote and newline get a backslash escape, while a tab and valid UTF-8 pass
  // unchanged. Bytes that are not valid UTF-8 become U+FFFD (EF BF BD): one for the cut-off \xC3,
  // and one for each of \xff and \xfe.
  struct {
    std::string in, want;
  } labels[] = {
      {"plain", "plain"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"tab\tstays", "tab\tstays"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xC3", "bad\xEF\xBF\xBD"},
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : labels) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(promLabelValue(c.in), c.want);
  }
}

// Today's lines, recorded in a fixture, come out of PromText unchanged, and the
// annotated exposition holds them byte for byte and in order: only HELP and
// TYPE lines are added, each before the first sample of its name.
// With labelled entries every source has its series, its labels first, at 0
// from the start; files, unread bytes and per-file series follow their source.
TEST(Families, EverySourceHasItsSeries) {
  auto m = NewMetrics({});
  // The position in this list is the source's number, used in the tallies, dropped lines, rotation
  // and files below. Entry 0 has no labels and takes what belongs to no labelled entry; nginx is 1
  // and api is 2.
  m->SetSources({{}, {{"service", "nginx"}, {"team", "edge"}}, {{"service", "api"}}});
  LineTally nginx, api, total;
  TallyLines(std::vector<std::string>{"GET / HTTP/1.1\" 503 9 ERROR timeout", "INFO ok"}, nginx);
  TallyLines(std::vector<std::string>{"WARN slow latency=30ms"}, api);
  total.Add(nginx);
  total.Add(api);
  // The total goes in together with its parts, each paired with its source number. The total has
  // to be the sum of the parts for the source series to agree with the agent's counters; source 0
  // gets no part and stays at 0.
  const std::pair<uint16_t, const LineTally*> parts[] = {{1, &nginx}, {2, &api}};
  m->ApplyTally(total, parts);
  // The last field is the source number: two dropped lines for api (2), one for the unlabelled
  // source (0) and none for nginx.
  LinePos dropped[] = {{LinePos::kNone, 0, 2}, {LinePos::kNone, 0, 2}, {LinePos::kNone, 0, 0}};
  m->IncDroppedLines(dropped);
  m->IncSourceRotate(1);
  const Snapshot s = m->Snapshot("id", "host", "ep", std::numeric_limits<int64_t>::max());
  std::vector<FileStatus> files = {file("/n/a.log", "reading", 10, 25, 2),
                                   file("/n/b.log", "reading", 5, 5, 0),
                                   file("/srv/api.log", "draining", 0, 7, 1),
                                   file("/other.log", "waiting", 0, 0, 0)};
  // The fourth file keeps the default source 0, so it shows up in the series without source
  // labels.
  files[0].Source = files[1].Source = 1;
  files[2].Source = 2;
  FamilyInputs in;
  in.Totals = &s;
  in.Files = &files;
  const auto got = samples(render(in));
  const std::string n = "service=\"nginx\",team=\"edge\"";
  const std::string a = "service=\"api\"";
  EXPECT_EQ(got.at("quellan_lines_total{" + n + ",level=\"ERROR\"}"), "1");
  EXPECT_EQ(got.at("quellan_lines_total{" + n + ",level=\"INFO\"}"), "1");
  EXPECT_EQ(got.at("quellan_lines_total{" + a + ",level=\"WARN\"}"), "1");
  EXPECT_EQ(got.at("quellan_lines_total{" + a + ",level=\"ERROR\"}"), "0");
  EXPECT_EQ(got.at("quellan_lines_total{level=\"TRACE\"}"), "0");
  EXPECT_EQ(got.at("quellan_http_lines_total{" + n + ",class=\"5xx\"}"), "1");
  EXPECT_EQ(got.at("quellan_http_lines_total{" + a + ",class=\"5xx\"}"), "0");
  EXPECT_EQ(got.at("quellan_error_keywords_total{" + n + ",keyword=\"timeout\"}"), "1");
  EXPECT_EQ(got.at("quellan_line_latency_seconds_sum{" + a + "}"), "0.03");
  EXPECT_EQ(got.at("quellan_dropped_lines_total{" + a + "}"), "2");
  EXPECT_EQ(got.at("quellan_dropped_lines_total{" + n + "}"), "0");
  // The series without source labels is source 0's own share, not the sum of all. It reads 1 here,
  // next to 2 for api and 0 for nginx, while the agent's counter checked below is 3.
  EXPECT_EQ(got.at("quellan_dropped_lines_total"), "1");
  EXPECT_EQ(got.at("quellan_rotations_total{" + n + "}"), "1");
  EXPECT_EQ(got.at("quellan_files{" + n + ",state=\"reading\"}"), "2");
  EXPECT_EQ(got.at("quellan_files{" + a + ",state=\"draining\"}"), "1");
  EXPECT_EQ(got.at("quellan_files{state=\"waiting\"}"), "1");
  // a.log has 25 - 10 = 15 bytes left and b.log has none, so nginx has 15.
  EXPECT_EQ(got.at("quellan_file_unread_bytes{" + n + "}"), "15");
  EXPECT_EQ(got.at("quellan_file_unread_bytes{" + a + "}"), "7");
  EXPECT_EQ(got.at("quellan_file_unread_bytes"), "0");
  // The totals stay the agent's.
  EXPECT_EQ(s.Counters.at("dropped_lines_total"), 3u);
  EXPECT_EQ(s.Counters.at("lines_total"), 3u);

  in.FileMetrics = true;
  const auto perFile = samples(render(in));
  // The source's labels stay in front here as well, and path comes after them.
  EXPECT_EQ(perFile.at("quellan_file_unread_bytes{" + n + ",path=\"/n/a.log\"}"), "15");
  EXPECT_EQ(perFile.at("quellan_file_lines_total{" + a + ",path=\"/srv/api.log\"}"), "1");

  // Filled in on a copy, because in.Totals still points at s.
  Snapshot withFiles = s;
  FillSourceFiles(withFiles, files);
  EXPECT_EQ(withFiles.Sources[1].Files, 2u);
  EXPECT_EQ(withFiles.Sources[1].UnreadBytes, 15u);
  EXPECT_EQ(withFiles.Sources[2].Files, 1u);
  // The only file of source 0 is waiting, and a waiting entry is not counted as a file. b.log
  // above is counted although it has nothing left to read.
  EXPECT_EQ(withFiles.Sources[0].Files, 0u);
}

// A configuration without labelled entries gives the registry no sources:
// every document, the batch and the exposition are those of an agent that
// never heard of sources, byte for byte.
TEST(Families, NoLabelledEntryChangesNoByte) {
  // The three ways to write an entry without labels: a bare string, an object with no "labels",
  // and an object whose "labels" is empty. None of them may turn sources on.
  Config cfg = defaultConfig();
  ASSERT_TRUE(decodeConfig(R"({"logs": ["/a.log", {"path": "/b/*.log"}, {"path": "/c", "labels": {}}]})",
                           cfg).ok());
  auto plain = NewMetrics({});
  auto configured = NewMetrics({});
  configured->SetSources(sourceTable(cfg).Sources);
  EXPECT_EQ(configured->SourceCount(), 0u);
  LineTally t;
  TallyLines(std::vector<std::string>{"ERROR x timeout 503", "", "INFO GET 200 took=4ms"}, t);
  std::vector<FileStatus> files = {file("/a.log", "reading", 1, 4, 3)};
  std::vector<std::string> docs[2];
  int i = 0;
  for (auto* m : {plain.get(), configured.get()}) {
    m->ApplyTally(t);
    LinePos p[] = {{LinePos::kNone, 0, 0}};
    m->IncDroppedLines(p);
    m->PushSeriesPoint(std::chrono::system_clock::time_point(std::chrono::seconds(1000)), nullptr);
    Snapshot s = m->Snapshot("id", "host", "ep", 8);
    // The two registries start at slightly different moments, so the fields taken from the clock
    // are set to 0 before anything is encoded.
    s.NowUnix = 0;
    s.UptimeSeconds = 0;
    s.StartUnixSeconds = 0;
    FillSourceFiles(s, files);
    FamilyInputs in;
    in.Totals = &s;
    in.Files = &files;
    docs[i].push_back(EncodeSnapshotDocument(s));
    docs[i].push_back(render(in));
    docs[i].push_back(EncodeFilesDocument(files, m->SourceLabelList()));
    // This has to come after the other three encodings: it moves the snapshot away, and in.Totals
    // points at that same snapshot.
    BatchPayload b = BatchFromSnapshot("id", "host", "ep", std::move(s));
    b.Timestamp = "t";
    docs[i].push_back(EncodeBatchCompact(b));
    ++i;
  }
  EXPECT_EQ(docs[0], docs[1]);
  // Entry 2 is the files document. With no sources, passing the registry's label lists must give
  // the same bytes as not passing any.
  EXPECT_EQ(docs[1][2], EncodeFilesDocument(files));
  for (const auto& d : docs[1]) {
    EXPECT_EQ(d.find("\"sources\""), std::string::npos);
    EXPECT_EQ(d.find("\"labels\""), std::string::npos);
  }
}

TEST(Families, TodaysLinesStayByteForByte) {
  Snapshot s;
  s.UptimeSeconds = 65;
  s.Counters = {{"lines_total", 14}, {"parse_errors_total", 1},      {"dropped_lines_total", 3},
                {"rotate_events_total", 1}, {"batches_sent_total", 2}, {"batches_failed_total", 1}};
  s.Levels = {{"INFO", 9}, {"ERROR", 2}, {"WARN", 1}, {"UNKNOWN", 1}};
  s.HTTP = {{"2xx", 7}, {"5xx", 1}, {"other", 1}};
  s.TopErrors = std::vector<KV>{{"timeout", 2}};
  s.Latency.Count = 3;
  s.Latency.SumMs = 6866;
  // Cumulative counts for the 13 finite bounds from 0.001 to 10 seconds, for latencies of 23, 1840
  // and 5003 ms: 1 from 0.025 on, 2 from 2.5 on, and 3 at 10.
  s.LatencyAtMost = {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 3};
  const std::string today = PromText(s) + PromFilesText(2, 1);
  EXPECT_EQ(today, testing::ReadFile(testing::SourceDir() + "/tests/fixtures/metrics_today.txt"));

  const std::string annotated = AnnotateLegacyExposition(today);
  // Taking the added comment lines back out must give the starting text exactly, so no sample line
  // was changed, moved or lost.
  EXPECT_EQ(testing::TodaysExposition(annotated), today);
  std::istringstream in(annotated);
  std::map<std::string, int> helps;
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("# HELP ")) {
      // The name starts after the 7 characters of "# HELP " and ends at the next space. For
      // lines_total that space is at 18, which gives a length of 11.
      const std::string name = l.substr(7, l.find(' ', 7) - 7);
      EXPECT_EQ(++helps[name], 1) << name;
    }
  }
  for (const char* name :
       {"collector_uptime_seconds", "lines_total", "level_ERROR_total", "http_other_total",
        "line_latency_seconds", "files_followed", "files_waiting"}) {
    // A name that never had a HELP line is created here with 0, so it fails the comparison and the
    // loop goes on to the next name.
    EXPECT_EQ(helps[name], 1) << name;
  }
  EXPECT_NE(annotated.find("# TYPE lines_total counter\nlines_total 14\n"), std::string::npos);
  EXPECT_NE(annotated.find("# TYPE collector_uptime_seconds gauge\ncollector_uptime_seconds 65\n"),
            std::string::npos);
  // The histogram keeps its one TYPE line, with the HELP line before it.
  EXPECT_NE(annotated.find("# HELP line_latency_seconds Latencies the lines reported.\n"
                           "# TYPE line_latency_seconds histogram\n"
                           "line_latency_seconds_bucket{le=\"0.001\"} 0\n"),
            std::string::npos);
  // The _bucket, _sum and _count samples belong to the histogram's own TYPE line and must not be
  // given types of their own.
  EXPECT_EQ(annotated.find("# TYPE line_latency_seconds_"), std::string::npos);
}

}  // namespace
}  // namespace quellan
