// The documents rendered from snapshots and batches, byte for byte: the
// metrics document, the batch compact and indented, the preview, the plain
// text, and the texts they are built from.
#include "pipeline/documents.h"
#include "reader/reader.h"

#include <gtest/gtest.h>

#include "classify/tally.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

namespace quellan {
namespace {

using Clock = std::chrono::system_clock;

// Largest uint64_t, 18446744073709551615. It fits neither a signed 64-bit integer nor, exactly, a
// double, so a writer that passed a counter through either would print other digits.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

::quellan::Snapshot snap(const Metrics& m) { return m.Snapshot("id", "host", "ep", 8); }

// std::getline drops the newline, and a final newline adds no empty element, so "a\n" and "a" both
// give one line. A test that cares how the text ends has to look at the text itself. Empty lines
// in the middle and carriage returns are kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The sum is cut to the clock's own tick. The cases with single nanoseconds in
// TimestampText.Fractions therefore need a system_clock that ticks in nanoseconds; a coarser one
// would lose those digits before TimestampText sees them.
Clock::time_point unixTime(int64_t sec, int64_t nsec = 0) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

TEST(Documents, FreshRegistryBytes) {
  auto m = NewMetrics({});
  const auto s = snap(*m);
  // now_unix comes from the wall clock, so the expected text takes it from the very snapshot being
  // encoded. The empty maps must print as {} and the empty lists as [], with no member left out,
  // and one newline ends the document.
  EXPECT_EQ(
      EncodeSnapshotDocument(s),
      R"({"collector_id":"id","hostname":"host","endpoint":"ep","now_unix":)" +
          std::to_string(s.NowUnix) +
          R"(,"counters":{},"levels":{},"http":{},"top_errors":[],"series":[],"uptime_seconds":0,)"
          R"("latency":{"count":0,"sum_ms":0,"max_ms":0,"p50_ms":0,"p90_ms":0,"p99_ms":0},)"
          R"("last_sent_unix":0,"log_files":0})"
          "\n");

  // BatchFromSnapshot stamps the batch itself, so the expected text borrows b.Timestamp. The
  // compact batch has no newline at its end, unlike the metrics document above.
  auto b = BatchFromSnapshot("id", "host", "ep", snap(*m));
  EXPECT_EQ(EncodeBatchCompact(b),
            R"({"collector_id":"id","hostname":"host","endpoint":"ep","timestamp":")" +
                b.Timestamp + R"(","levels":{},"counters":{},"http":{},"top_errors":[]})");

  const std::string preview = JSONPreviewBatch(snap(*m));
  std::smatch ts;
  // The preview comes back as text alone, so its timestamp has to be read out of the text before
  // the rest can be compared. ASSERT stops here on no match, because ts[1] is used next.
  ASSERT_TRUE(std::regex_search(preview, ts, std::regex(R"re("timestamp": "([^"]*)")re")));
  EXPECT_EQ(preview,
            "{\n"
            "  \"collector_id\": \"id\",\n"
            "  \"hostname\": \"host\",\n"
            "  \"endpoint\": \"ep\",\n"
            "  \"timestamp\": \"" +
                ts[1].str() +
                "\",\n"
                "  \"levels\": {},\n"
                "  \"counters\": {},\n"
                "  \"http\": {},\n"
                "  \"top_errors\": []\n"
                "}");
}

::quellan::Snapshot populatedSnapshot() {
  ::quellan::Snapshot s;
  s.CollectorID = "0123456789ab";
  s.Hostname = "web<1>&co\t\xff";
  s.Endpoint = "http://127.0.0.1:9/ingest?a=1&b=\"2\"";
  s.NowUnix = 1797755587;
  // The keys of this map and the next two are listed out of order on purpose: the documents must
  // give them sorted by their bytes, so lines_total comes second there and batches_sent_total
  // first.
  s.Counters = {{"lines_total", 12}, {"batches_sent_total", 2}, {"rotate_events_total", kMax}};
  s.Levels = {{"WARN", 1}, {"INFO", 9}, {"ERROR", 2}};
  s.HTTP = {{"other", 3}, {"2xx", 7}, {"5xx", 1}};
  s.TopErrors = std::vector<KV>{{"timeout", 4}, {"a\xe2\x80\xa8z", 1}};
  // The two points cover the forms a point's maps can take: filled, empty, and a null pointer. The
  // second point has an empty counts map and a null http map, and both must print as {} rather
  // than null.
  s.Series = {{1797755580, std::make_shared<const CountMap>(CountMap{{"INFO", 4}, {"ERROR", 1}}),
               std::make_shared<const CountMap>(CountMap{{"5xx", 1}, {"2xx", 3}}),
               LatencySummary{4, 1900, 1840, 23, 1840, 1840}},
              {1797755585, std::make_shared<const CountMap>(), nullptr, LatencySummary{}}};
  s.UptimeSeconds = 65;
  // The fields run count, sum, max, p50, p90, p99, as the expected text shows. With p99 at kMax,
  // the nested latency object is checked for the full unsigned range too.
  s.Latency = LatencySummary{9, 7003, 5003, 23, 5003, kMax};
  s.LastSentUnix = 1797755586;
  s.LogFiles = 2;
  return s;
}

TEST(Documents, PopulatedSnapshotBytes) {
  // Member order is part of the contract here, as the whole text is compared. Inside a series
  // point it is ts_unix, counts, latency, http, while the document itself has counters, levels,
  // http at the top.
  EXPECT_EQ(
      EncodeSnapshotDocument(populatedSnapshot()),
      R"({"collector_id":"0123456789ab","hostname":"web\u003c1\u003e\u0026co\t\ufffd",)"
      R"("endpoint":"http://127.0.0.1:9/ingest?a=1\u0026b=\"2\"","now_unix":1797755587,)"
      R"("counters":{"batches_sent_total":2,"lines_total":12,"rotate_events_total":18446744073709551615},)"
      R"("levels":{"ERROR":2,"INFO":9,"WARN":1},"http":{"2xx":7,"5xx":1,"other":3},)"
      R"("top_errors":[{"key":"timeout","value":4},{"key":"a\u2028z","value":1}],)"
      R"("series":[{"ts_unix":1797755580,"counts":{"ERROR":1,"INFO":4},)"
      R"("latency":{"count":4,"sum_ms":1900,"max_ms":1840,"p50_ms":23,"p90_ms":1840,"p99_ms":1840},)"
      R"("http":{"2xx":3,"5xx":1}},)"
      R"({"ts_unix":1797755585,"counts":{},)"
      R"("latency":{"count":0,"sum_ms":0,"max_ms":0,"p50_ms":0,"p90_ms":0,"p99_ms":0},"http":{}}],)"
      R"("uptime_seconds":65,)"
      R"("latency":{"count":9,"sum_ms":7003,"max_ms":5003,"p50_ms":23,"p90_ms":5003,"p99_ms":18446744073709551615},)"
      R"("last_sent_unix":1797755586,"log_files":2})"
      "\n");
}

TEST(Documents, PopulatedBatchBytes) {
  auto s = populatedSnapshot();
  BatchPayload b = BatchFromSnapshot(s.CollectorID, s.Hostname, s.Endpoint, std::move(s));
  // The stamp is overwritten with a fixed time so that both encodings below can be compared with
  // literal text.
  b.Timestamp = "2026-12-20T08:19:47.012Z";
  // The batch puts levels before counters, the reverse of the metrics document, and carries no
  // now_unix, series, uptime, latency or log_files, though the snapshot it was made from has them
  // all.
  EXPECT_EQ(
      EncodeBatchCompact(b),
      R"({"collector_id":"0123456789ab","hostname":"web\u003c1\u003e\u0026co\t\ufffd",)"
      R"("endpoint":"http://127.0.0.1:9/ingest?a=1\u0026b=\"2\"","timestamp":"2026-12-20T08:19:47.012Z",)"
      R"("levels":{"ERROR":2,"INFO":9,"WARN":1},)"
      R"("counters":{"batches_sent_total":2,"lines_total":12,"rotate_events_total":18446744073709551615},)"
      R"("http":{"2xx":7,"5xx":1,"other":3},)"
      R"("top_errors":[{"key":"timeout","value":4},{"key":"a\u2028z","value":1}]})");
  EXPECT_EQ(EncodeBatchIndented(b),
            "{\n"
            "  \"collector_id\": \"0123456789ab\",\n"
            "  \"hostname\": \"web\\u003c1\\u003e\\u0026co\\t\\ufffd\",\n"
            "  \"endpoint\": \"http://127.0.0.1:9/ingest?a=1\\u0026b=\\\"2\\\"\",\n"
            "  \"timestamp\": \"2026-12-20T08:19:47.012Z\",\n"
            "  \"levels\": {\n"
            "    \"ERROR\": 2,\n"
            "    \"INFO\": 9,\n"
            "    \"WARN\": 1\n"
            "  },\n"
            "  \"counters\": {\n"
            "    \"batches_sent_total\": 2,\n"
            "    \"lines_total\": 12,\n"
            "    \"rotate_events_total\": 18446744073709551615\n"
            "  },\n"
            "  \"http\": {\n"
            "    \"2xx\": 7,\n"
            "    \"5xx\": 1,\n"
            "    \"other\": 3\n"
            "  },\n"
            "  \"top_errors\": [\n"
            "    {\n"
            "      \"key\": \"timeout\",\n"
            "      \"value\": 4\n"
            "    },\n"
            "    {\n"
            "      \"key\": \"a\\u2028z\",\n"
            "      \"value\": 1\n"
            "    }\n"
            "  ]\n"
            "}");

  b.TopErrors.reset();  // only a list asked for with topN < 1 is absent
  // An absent list is written as null and its key stays, which a reader can tell from the [] that
  // a fresh registry gives. Both encoders have to agree on this.
  EXPECT_NE(EncodeBatchCompact(b).find(R"("top_errors":null})"), std::string::npos);
  EXPECT_NE(EncodeBatchIndented(b).find("\n  \"top_errors\": null\n}"), std::string::npos);
}

// With sources the batch ends with "sources", the metrics document with the
// page's figures besides; label values follow the JSON byte rules.
TEST(Documents, SourcesMemberBytes) {
  SourceView v;
  v.Labels = {{"service", "ng<x>"}, {"team", "edge"}};
  v.Lines = 5;
  v.BlankLines = 1;
  v.Levels = {{"ERROR", 1}, {"INFO", 3}};
  v.HTTP = {{"5xx", 1}};
  v.DroppedLines = 2;
  v.Rotations = 1;
  v.Files = 3;
  v.UnreadBytes = 40;
  v.Last.Seconds = 5;
  v.Last.Lines = 4;
  v.Last.Errors = 1;
  v.Last.HTTP = 1;
  v.Last.HTTP5xx = 1;
  v.Trend = {0, 4};
  BatchPayload b;
  b.Timestamp = "t";
  // The first source is left at its defaults to show that an idle one still prints all its
  // members, at 0 or {}. The second has Last and Trend filled in, yet the batch must stop at
  // unread_bytes and leave them out.
  b.Sources = {SourceView{}, v};
  const std::string src =
      R"("sources":[{"labels":{},"lines":0,"blank_lines":0,"levels":{},"http":{},"dropped_lines":0,)"
      R"("rotations":0,"files":0,"unread_bytes":0},)"
      R"({"labels":{"service":"ng\u003cx\u003e","team":"edge"},"lines":5,"blank_lines":1,)"
      R"("levels":{"ERROR":1,"INFO":3},"http":{"5xx":1},"dropped_lines":2,"rotations":1,"files":3,)"
      R"("unread_bytes":40}]})";
  const std::string batch = EncodeBatchCompact(b);
  // b.TopErrors was never set, so it prints as null, and "sources" has to be the member right
  // after it and the last one.
  ASSERT_TRUE(batch.ends_with(R"("top_errors":null,)" + src)) << batch;

  Snapshot s;
  s.Sources = {v};
  const std::string doc = EncodeSnapshotDocument(s);
  // The same source in the metrics document goes on after unread_bytes with latency, last and
  // trend. The check starts at unread_bytes because the members before it are covered by the batch
  // above.
  EXPECT_TRUE(doc.ends_with(
      R"("unread_bytes":40,"latency":{"count":0,"sum_ms":0,"max_ms":0,"p50_ms":0,"p90_ms":0,"p99_ms":0},)"
      R"("last":{"seconds":5,"lines":4,"errors":1,"http":1,"http_5xx":1,)"
      R"("latency":{"count":0,"sum_ms":0,"max_ms":0,"p50_ms":0,"p90_ms":0,"p99_ms":0}},"trend":[0,4]}]})"
      "\n"))
      << doc;

  FileStatus f;
  f.Path = "/n/a.log";
  // Source is an index into the label lists passed below: 0 is the empty list, 1 is v.Labels. The
  // file's labels are therefore looked up at encoding time and written as its last member.
  f.Source = 1;
  EXPECT_TRUE(EncodeFilesDocument({f}, {{}, v.Labels})
                  .ends_with(R"("last_read_unix":0,"labels":{"service":"ng\u003cx\u003e","team":"edge"}}])"
                             "\n"));
}

TEST(Documents, BatchTakesTheSnapshotMapsAndTheCurrentTime) {
  auto s = populatedSnapshot();
  // A second copy to compare with, since s is moved from below and its maps can't be relied on
  // afterwards.
  const auto want = populatedSnapshot();
  const auto before = Clock::now();
  // All three names differ from those inside the snapshot, which shows that the arguments win over
  // the snapshot's own CollectorID, Hostname and Endpoint.
  BatchPayload b = BatchFromSnapshot("other-id", "other-host", "other-ep", std::move(s));
  const auto after = Clock::now();
  EXPECT_EQ(b.CollectorID, "other-id");
  EXPECT_EQ(b.Hostname, "other-host");
  EXPECT_EQ(b.Endpoint, "other-ep");
  EXPECT_EQ(b.Levels, want.Levels);
  EXPECT_EQ(b.Counters, want.Counters);
  EXPECT_EQ(b.HTTP, want.HTTP);
  EXPECT_EQ(b.TopErrors, want.TopErrors);
  // The stamp is a time between the two readings, to the second.
  const std::string lo = TimestampText(std::chrono::floor<std::chrono::seconds>(before));
  const std::string hi = TimestampText(std::chrono::floor<std::chrono::seconds>(after));
  ASSERT_GE(b.Timestamp.size(), 20u);
  // The first 19 characters are the date and time down to the second, in fixed-width fields from
  // year to second, so comparing them as text orders them by time. Leaving out the fraction avoids
  // comparing a "." with a "Z".
  EXPECT_GE(b.Timestamp.substr(0, 19), lo.substr(0, 19));
  EXPECT_LE(b.Timestamp.substr(0, 19), hi.substr(0, 19));
  // The fraction is optional, has at most nine digits and can't end in 0: "47.5Z" and "47Z" pass,
  // "47.50Z" and "47.Z" do not.
  EXPECT_TRUE(std::regex_match(b.Timestamp,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")));
}

TEST(Documents, PreviewChangesNothing) {
  auto m = NewMetrics({});
  m->IncLevel("INFO", 3);
  m->PushSeriesPoint(Clock::now(), nullptr);
  // Two snapshots are previewed in a row, and the registry is then read again. Neither step may
  // drain it: the series point and the INFO count of 3 must still be there, and the second preview
  // must show that same count.
  const std::string p1 = JSONPreviewBatch(m->Snapshot("a", "b", "c", 8));
  const std::string p2 = JSONPreviewBatch(m->Snapshot("a", "b", "c", 8));
  EXPECT_EQ(snap(*m).Series.size(), 1u);
  EXPECT_EQ(snap(*m).Levels, (CountMap{{"INFO", 3}}));
  const auto j = nlohmann::json::parse(p2);
  EXPECT_EQ(j["levels"]["INFO"], 3);
  EXPECT_EQ(j["collector_id"], "a");
  EXPECT_FALSE(j.contains("series"));
  EXPECT_NE(p1.back(), '\n');
}

TEST(Documents, WindowAfter300Intervals) {
  auto m = NewMetrics({});
  for (int64_t i = 0; i < 300; ++i) {
    CountMap c;
    // Odd intervals push an empty map, so the window has to keep quiet intervals as points of
    // their own instead of skipping them.
    if (i % 2 == 0) c["INFO"] = static_cast<uint64_t>(i);
    m->PushSeriesPoint(unixTime(1'000'000 + 5 * i), &c);
  }
  const std::string doc = EncodeSnapshotDocument(snap(*m));
  ASSERT_EQ(doc.back(), '\n');
  const auto j = nlohmann::json::parse(doc);
  const auto& series = j["series"];
  ASSERT_EQ(series.size(), 240u);
  for (size_t k = 0; k < 240; ++k) {
    // The window holds the 240 newest points, so of 0 to 299 the first 60 are gone. k = 0 is
    // interval 60 at 1000300, and k = 239 is interval 299 at 1001495.
    const int64_t i = 60 + static_cast<int64_t>(k);
    ASSERT_EQ(series[k]["ts_unix"], 1'000'000 + 5 * i);
    if (i % 2 == 0) {
      ASSERT_EQ(series[k]["counts"], nlohmann::json({{"INFO", i}}));
    } else {
      ASSERT_EQ(series[k]["counts"], nlohmann::json::object());
    }
  }
}

// The fraction loses its trailing zeros but keeps its leading ones: 500'000'000 ns gives .5,
// 12'000'000 ns gives .012, and 0 gives no point at all. The other rows cover the epoch, a leap
// day and the last second of a year.
TEST(TimestampText, Fractions) {
  struct {
    int64_t sec, nsec;
    std::string want;
  } cases[] = {
      {1797754787, 0, "2026-12-20T08:19:47Z"},
      {1797754787, 500'000'000, "2026-12-20T08:19:47.5Z"},
      {1797754787, 12'000'000, "2026-12-20T08:19:47.012Z"},
      {1797754787, 1, "2026-12-20T08:19:47.000000001Z"},
      {1797754787, 123'456'789, "2026-12-20T08:19:47.123456789Z"},
      {1797754787, 100'000'000, "2026-12-20T08:19:47.1Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {1709251199, 999'999'999, "2024-02-29T23:59:59.999999999Z"},
      {1735689599, 0, "2024-12-31T23:59:59Z"},
      {4102444799, 0, "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string got = TimestampText(unixTime(c.sec, c.nsec));
    EXPECT_EQ(got, c.want);
    // 20 characters is a time with no fraction, such as 1970-01-01T00:00:00Z. A point and nine
    // digits add ten more, which makes 30 the longest.
    EXPECT_GE(got.size(), 20u);
    EXPECT_LE(got.size(), 30u);
  }
}

// ---- Plain text ----

TEST(PromText, ExampleLineForLine) {
  auto m = NewMetrics({});
  m->IncLines(12);
  m->IncBatchesSent(2);
  m->IncRotate(1);
  m->IncLevel("INFO", 9);
  m->IncLevel("ERROR", 2);
  m->IncLevel("WARN", 1);
  m->IncHTTP(200, 7);
  m->IncHTTP(503, 1);
  const std::string text = PromText(snap(*m));
  // The uptime is whatever has elapsed; on a loaded machine it may not be 0.
  const auto up = snap(*m).UptimeSeconds;
  // The heading and the uptime come first, outside the sort; the rest is ordered by the finished
  // name, so http_ and level_ lines fall between batches_ and lines_. Status 200 is counted under
  // 2xx and 503 under 5xx.
  std::vector<std::string> want = {
      "# quellan metrics",    "collector_uptime_seconds " + std::to_string(up),
      "batches_sent_total 2", "http_2xx_total 7",
      "http_5xx_total 1",     "level_ERROR_total 2",
      "level_INFO_total 9",   "level_WARN_total 1",
      "lines_total 12",       "rotate_events_total 1",
  };
  EXPECT_EQ(lines(text), want);
  // lines() gives the same vector with or without a final newline, so the end of the text is
  // checked here.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

// From the first latency on, the histogram follows the sorted lines: a TYPE
// line, cumulative buckets exact at their bounds, the sum in seconds, the count.
TEST(PromText, LatencyHistogramAfterTheCounters) {
  auto m = NewMetrics({});
  LineTally t;
  t.Lines = 9;
  // Bounds are inclusive: 0 and 1 ms count at 0.001, and 250 ms still counts at 0.25 while 251
  // waits for 0.5. 5003 first appears at 10, and 12000 only at +Inf. The nine values add up to
  // 19371 ms, hence the sum 19.371.
  for (uint64_t ms : {0, 1, 3, 23, 250, 251, 1840, 5003, 12000}) t.Latency.Record(ms);
  m->ApplyTally(t);
  const std::vector<std::string> got = lines(PromText(snap(*m)));
  const std::vector<std::string> want = {
      "lines_total 9",
      "# TYPE line_latency_seconds histogram",
      "line_latency_seconds_bucket{le=\"0.001\"} 2",
      "line_latency_seconds_bucket{le=\"0.0025\"} 2",
      "line_latency_seconds_bucket{le=\"0.005\"} 3",
      "line_latency_seconds_bucket{le=\"0.01\"} 3",
      "line_latency_seconds_bucket{le=\"0.025\"} 4",
      "line_latency_seconds_bucket{le=\"0.05\"} 4",
      "line_latency_seconds_bucket{le=\"0.1\"} 4",
      "line_latency_seconds_bucket{le=\"0.25\"} 5",
      "line_latency_seconds_bucket{le=\"0.5\"} 6",
      "line_latency_seconds_bucket{le=\"1\"} 6",
      "line_latency_seconds_bucket{le=\"2.5\"} 7",
      "line_latency_seconds_bucket{le=\"5\"} 7",
      "line_latency_seconds_bucket{le=\"10\"} 8",
      "line_latency_seconds_bucket{le=\"+Inf\"} 9",
      "line_latency_seconds_sum 19.371",
      "line_latency_seconds_count 9",
  };
  // The two extra lines are the heading and the uptime, skipped below because the uptime may vary.
  // ASSERT keeps begin() + 2 inside the vector.
  ASSERT_EQ(got.size(), want.size() + 2);
  EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()), want);

  // The sum in seconds keeps only the digits it needs.
  struct {
    uint64_t ms;
    std::string sum;
  } sums[] = {{0, "0"}, {5, "0.005"}, {1840, "1.84"}, {3000, "3"}, {1010, "1.01"}};
  for (const auto& c : sums) {
    SCOPED_TRACE(c.ms);
    // A new registry for each case, because latencies add up within one.
    auto r = NewMetrics({});
    LineTally one;
    one.Latency.Record(c.ms);
    r->ApplyTally(one);
    // The newlines on both sides pin the whole line, so "3" does not pass for "3.0" or "1.01" for
    // "1.010".
    EXPECT_NE(PromText(snap(*r)).find("\nline_latency_seconds_sum " + c.sum + "\n"),
              std::string::npos);
  }
}

TEST(PromText, FreshRegistryHasTwoLines) {
  auto m = NewMetrics({});
  // Counters that were never touched have no line here, not even at 0.
  EXPECT_EQ(PromText(snap(*m)), "# quellan metrics\ncollector_uptime_seconds 0\n");
}

TEST(PromText, NamesSortAsBytesAndKeywordsStayOut) {
  auto m = NewMetrics({});
  m->IncLevel("a-b.c", 1);
  m->IncLevel("a_b_c", 2);  // sanitizes to the same name: both lines are written
  // Two bytes become two underscores, so the name is level_ + __ + _total, with four in a row; the
  // empty level below gives level__total with two. The longer run sorts first, since "_" is a
  // lower byte than "t".
  m->IncLevel("\xc3\xa9", 3);
  m->IncLevel("", 4);
  m->IncHTTP(700, kMax);
  m->IncHTTP(500, 1);
  m->IncParseErrors(1);
  m->IncErrKW(std::vector<std::string>{"timeout"});
  auto got = lines(PromText(snap(*m)));
  // Two fixed lines and seven names: two http, four level, one parse_errors. The keyword counted
  // above adds none. ASSERT also protects the reads of got[6] and got[7] below.
  ASSERT_EQ(got.size(), 9u);
  // Equal names may come in either order.
  if (got[6] == "level_a_b_c_total 2") std::swap(got[6], got[7]);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "# quellan metrics",
                     "collector_uptime_seconds 0",
                     "http_5xx_total 1",
                     "http_other_total 18446744073709551615",
                     "level____total 3",
                     "level__total 4",
                     "level_a_b_c_total 1",
                     "level_a_b_c_total 2",
                     "parse_errors_total 1",
                 }));
}

// The count goes by bytes, not characters: the three-byte euro sign and "!" give four underscores.
// The NUL case needs an explicit length, as the literal would otherwise end at the NUL. The last
// row holds the ASCII neighbours of the digit and letter ranges, such as "/" before "0" and "{"
// after "z", to catch a range that is off by one.
TEST(SanitizeKey, OneUnderscorePerOtherByte) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"ERROR", "ERROR"},
      {"Warn9", "Warn9"},
      {"a-b.c", "a_b_c"},
      {"a__b", "a__b"},
      {" x ", "_x_"},
      {"\xc3\xa9", "__"},
      {"\xe2\x82\xac!", "____"},
      {std::string("a\0b", 3), "a_b"},
      {"{}[]:/@`~", "_________"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeKey(c.in), c.want);
  }
}

TEST(U64, Decimal) {
  EXPECT_EQ(u64(0), "0");
  EXPECT_EQ(u64(10), "10");
  // The top of the range has 20 digits, the longest text u64 can need.
  EXPECT_EQ(u64(kMax), "18446744073709551615");
}

}  // namespace
}  // namespace quellan
