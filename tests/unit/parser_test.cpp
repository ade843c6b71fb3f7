// Tests for the line classifier: the case table, the Unicode corners, and a
// comparison with the plain four-search classifier on generated lines.
#include "classify/parser.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corpus.h"
#include "parse_check.h"
#include "parser_reference.h"
#include "test_util.h"

namespace quellan {
namespace {

// ParseLine, or with bySearch its fallback that searches every pattern.
reference::Parsed fastParse(std::string_view line, bool bySearch = false) {
  ParsedLine p;
  bool ok = bySearch ? detail::ParseLineBySearch(line, p) : ParseLine(line, p);
  return testing::AsReference(ok, p, line);
}

struct Case {
  std::string line;
  std::string level;
  int64_t http;
  int64_t ms;
  std::set<std::string> kw;
  bool ok;
};

void checkCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("line: \"" + testing::Escaped(c.line) + "\"");
    // Every latency in these tables is above 0 ms; ZeroLatencyIsALatency has the zeros.
    reference::Parsed want{c.level, c.http, c.ms, c.kw, c.ok, c.ms != 0};
    reference::Parsed got = fastParse(c.line);
    EXPECT_EQ(got, want) << "got " << reference::Describe(got) << " want "
                         << reference::Describe(want);
    reference::Parsed bySearch = fastParse(c.line, true);
    EXPECT_EQ(bySearch, want) << "by search " << reference::Describe(bySearch) << " want "
                              << reference::Describe(want);
    reference::Parsed ref = reference::ParseLine(c.line);
    EXPECT_EQ(ref, want) << "reference " << reference::Describe(ref) << " want "
                         << reference::Describe(want);
  }
}

TEST(ParseLine, CaseTable) {
  checkCases({
      {"", "UNKNOWN", 0, 0, {}, false},
      {" \t  \t", "UNKNOWN", 0, 0, {}, false},
      {"12:00:01 WARNING low disk", "WARN", 0, 0, {}, true},
      {"warning: low disk", "WARN", 0, 0, {}, true},
      {"info retry after ERROR", "INFO", 0, 0, {}, true},
      {"x ERR something", "ERROR", 0, 0, {}, true},
      {"ERR something", "UNKNOWN", 0, 0, {}, true},
      {"a WRN b ERR c", "ERROR", 0, 0, {}, true},
      {"GET /a HTTP/1.1\" 404 512", "UNKNOWN", 404, 0, {}, true},
      {"peer 192.168.1.7 gone", "UNKNOWN", 192, 0, {}, true},
      {"latency = 120 ms", "UNKNOWN", 120, 120, {}, true},
      {"took=15ms", "UNKNOWN", 0, 15, {}, true},
      {"elapsed=7msec", "UNKNOWN", 0, 0, {}, true},
      {"Timeout; retry failed; TIMEOUT again", "UNKNOWN", 0, 0, {"timeout", "failed"}, true},
      {"timeouts", "UNKNOWN", 0, 0, {}, true},
      {"DEBUG PANIC: connection refused", "DEBUG", 0, 0, {"panic", "refused"}, true},
  });
}

// A line whose latency pattern matches has a latency, 0 ms included; one
// without a match has none, whatever digits it holds.
TEST(ParseLine, ZeroLatencyIsALatency) {
  struct {
    std::string line;
    bool has;
    int64_t ms;
  } cases[] = {
      {"GET / 200 took=0ms", true, 0},
      {"latency = 0 ms", true, 0},
      {"duration=000ms", true, 0},
      {"took=7ms", true, 7},
      {"took=ms", false, 0},
      {"elapsed=0msec", false, 0},
      {"no latency here 0 ms", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    for (bool bySearch : {false, true}) {
      reference::Parsed got = fastParse(c.line, bySearch);
      EXPECT_EQ(got.HasLatency, c.has) << (bySearch ? "by search" : "one pass");
      EXPECT_EQ(got.LatencyMs, c.ms);
    }
    EXPECT_EQ(reference::ParseLine(c.line).HasLatency, c.has) << "reference";
  }
}

TEST(ParseLine, LevelWordAndMarkers) {
  checkCases({
      // The leftmost whole word decides; glued words do not count.
      {"xINFO then warn", "WARN", 0, 0, {}, true},
      {"INFO_x Trace", "TRACE", 0, 0, {}, true},
      {"WARNINGS: none, error later", "ERROR", 0, 0, {}, true},
      {"[Warning] x", "WARN", 0, 0, {}, true},
      // Markers need a blank on each side, after trimming.
      {"x ERR", "UNKNOWN", 0, 0, {}, true},
      {"x ERR \t", "UNKNOWN", 0, 0, {}, true},
      {"x\tERR y", "UNKNOWN", 0, 0, {}, true},
      {"a  inf  b wrn c", "WARN", 0, 0, {}, true},
      {"a INF b", "INFO", 0, 0, {}, true},
      {"a ERRR b", "UNKNOWN", 0, 0, {}, true},
      // On an ASCII line a marker is a word of three letters of its own.
      {"  ERR b", "UNKNOWN", 0, 0, {}, true},
      {"a _ERR b", "UNKNOWN", 0, 0, {}, true},
      {"a ERR_ b", "UNKNOWN", 0, 0, {}, true},
      {"a 1inf b", "UNKNOWN", 0, 0, {}, true},
      {"a:ERR b", "UNKNOWN", 0, 0, {}, true},
      {"a ERR: b", "UNKNOWN", 0, 0, {}, true},
      {"a iNf b eRr", "INFO", 0, 0, {}, true},
      {"a iNf b eRr c", "ERROR", 0, 0, {}, true},
      // A marker whose letters come from a level word glued to others.
      {"aERROR ERR b", "ERROR", 0, 0, {}, true},
      // Invalid bytes become U+FFFD and never form a marker, nor break one.
      {"\xFF ERR \xFE", "ERROR", 0, 0, {}, true},
      {"a \xC4 ERR b", "ERROR", 0, 0, {}, true},
      {"a E\xFFR b", "UNKNOWN", 0, 0, {}, true},
      // A word glued to a digit or an underscore is another word; one glued
      // to a non-ASCII letter is not.
      {"info1 _warn debug_ \xC3\xA9trace", "TRACE", 0, 0, {}, true},
      // A level word or a near miss ending the line.
      {"x warn", "WARN", 0, 0, {}, true},
      {"x Warnin", "UNKNOWN", 0, 0, {}, true},
      // Later level words change nothing, whatever their length.
      {"debug then warn, WARNING, info, Error", "DEBUG", 0, 0, {}, true},
  });
}

TEST(ParseLine, UnicodeCorners) {
  checkCases({
      // Non-ASCII white space around a line, and a line of nothing else.
      {"\xC2\xA0\xE3\x80\x80 x ERR y \xE2\x80\x83\xC2\x85", "ERROR", 0, 0, {}, true},
      {"\xC2\xA0 ERR y", "UNKNOWN", 0, 0, {}, true},
      {"\xE2\x80\xA8\xC2\xA0\t\xE1\x9A\x80", "UNKNOWN", 0, 0, {}, false},
      // U+200B is not white space.
      {"\xE2\x80\x8B", "UNKNOWN", 0, 0, {}, true},
      // A non-breaking space is not the marker's blank.
      {"x ERR\xC2\xA0y", "UNKNOWN", 0, 0, {}, true},
      // Dotless i upper-cases to I; its two bytes still make one marker letter.
      {"x \xC4\xB1nf y", "INFO", 0, 0, {}, true},
      {"x w\xC4\xB1n y", "UNKNOWN", 0, 0, {}, true},
      // Long s folds onto s and keeps its form when lower-cased; the Kelvin
      // sign folds onto k.
      {"conn REFU\u017FED", "UNKNOWN", 0, 0, {"refu\u017Fed"}, true},
      {"refused refu\u017Fed", "UNKNOWN", 0, 0, {"refused", "refu\u017Fed"}, true},
      {"TOO\xE2\x84\xAA=42ms", "UNKNOWN", 0, 42, {}, true},
      // Non-ASCII letters are not word characters for \b.
      {"\xC3\xA9"
       "error\xC3\xA9",
       "ERROR",
       0,
       0,
       {},
       true},
      {"\xC3\xA9timeout\xC3\xA9 500\xC3\xA9", "UNKNOWN", 500, 0, {"timeout"}, true},
      // Bytes that begin a long s or a Kelvin sign but do not make one.
      {"\xC5\xBE timeout 503 took=4ms ERROR", "ERROR", 503, 4, {"timeout"}, true},
      {"\xE2\x84\xAB panic 404", "UNKNOWN", 404, 0, {"panic"}, true},
      {"ERROR took=3ms \xC5", "ERROR", 0, 3, {}, true},
      {"WARN denied \xE2\x84", "WARN", 0, 0, {"denied"}, true},
      // A folded letter after words already read: the line is read again,
      // keywords once each.
      {"timeout ERROR 404 TOO\xE2\x84\xAA=42ms timeout", "ERROR", 404, 42, {"timeout"}, true},
      // A long s in "ms": \b after it looks at its last byte, no word byte.
      {"took=5m\xC5\xBF", "UNKNOWN", 0, 0, {}, true},
      {"took=5m\xC5\xBFx", "UNKNOWN", 0, 5, {}, true},
  });
}

TEST(ParseLine, HTTPLatencyAndKeywords) {
  checkCases({
      {"code 1404 and 4040", "UNKNOWN", 0, 0, {}, true},
      {"code 1404 then 503", "UNKNOWN", 503, 0, {}, true},
      {"x 404a 500", "UNKNOWN", 500, 0, {}, true},
      {"099 600 699 599", "UNKNOWN", 599, 0, {}, true},
      {"\"GET / HTTP/1.0\"   302 0", "UNKNOWN", 302, 0, {}, true},
      {"Duration=  9 MS", "UNKNOWN", 0, 9, {}, true},
      {"took=1ms latency=2ms", "UNKNOWN", 0, 1, {}, true},
      {"xtook=1ms", "UNKNOWN", 0, 0, {}, true},
      // The longest names right at the start, blanks before the '=', an
      // earlier '=' elsewhere; a vertical tab is no \s.
      {"duration=5ms", "UNKNOWN", 0, 5, {}, true},
      {"ELAP\u017FED=3ms", "UNKNOWN", 0, 3, {}, true},
      {"a=b c=d Latency \t\r\n\f = 8ms", "UNKNOWN", 0, 8, {}, true},
      {"took\v=5ms took =6ms", "UNKNOWN", 0, 6, {}, true},
      {"took=99999999999999999999ms", "UNKNOWN", 0, 7766279631452241919, {}, true},
      {"TimeOut DENIED denied Panic UnReachable",
       "UNKNOWN",
       0,
       0,
       {"timeout", "denied", "panic", "unreachable"},
       true},
      {"failedtimeout exception", "UNKNOWN", 0, 0, {"exception"}, true},
      // Statuses glued to word bytes are none; one alone or last on the line is.
      {"_404 404_ 4045 a404 404", "UNKNOWN", 404, 0, {}, true},
      {"599", "UNKNOWN", 599, 0, {}, true},
      // The latency's "ms" in any case, and the word boundary after it.
      {"latency=5 mS took=6ms", "UNKNOWN", 0, 5, {}, true},
      {"took=5ms_ took=5ms2 took = 7 MS.", "UNKNOWN", 0, 7, {}, true},
      {"took=5 m s Took=12msTOOK=3ms", "UNKNOWN", 0, 0, {}, true},
      {"durations=5ms duration=6ms", "UNKNOWN", 0, 6, {}, true},
      // The long keywords ending the line, and near misses.
      {"EXCEPTIONS exceptio unreachabl x exception", "UNKNOWN", 0, 0, {"exception"}, true},
      {"host UNREACHABLE", "UNKNOWN", 0, 0, {"unreachable"}, true},
      // Same length, first eight and last letter as a keyword, other letters between.
      {"unreachaxle", "UNKNOWN", 0, 0, {}, true},
      {"Elapsed = 12 ms", "UNKNOWN", 0, 12, {}, true},
  });
}

TEST(AtoiSafe, DigitsFromTheStartWrapping) {
  struct {
    std::string in;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"-5", 0},
      {"123abc", 123},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MIN},
      {"18446744073709551616", 0},
      {"18446744073709551617x", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(atoiSafe(c.in), c.want);
  }
}

TEST(ParseLine, ReusedRecordIsReset) {
  ParsedLine p;
  ASSERT_TRUE(ParseLine("ERROR 503 took=5ms timeout panic", p));
  ASSERT_EQ(p.ErrKW.size(), 2u);
  EXPECT_FALSE(ParseLine("   ", p));
  EXPECT_EQ(p.Level, "UNKNOWN");
  EXPECT_EQ(p.HTTPCode, 0);
  EXPECT_EQ(p.LatencyMs, 0);
  EXPECT_TRUE(p.ErrKW.empty());
}

// Lines made of the patterns' own words, markers, numbers, separators and
// the Unicode letters and spaces that matter, glued or spaced at random.
std::string wordLine(std::mt19937_64& rng) {
  static const char* const tokens[] = {"INFO",
                                       "info",
                                       "Warn",
                                       "WARNING",
                                       "warnings",
                                       "ERROR",
                                       "eRRor",
                                       "DEBUG",
                                       "trace",
                                       "ERR",
                                       "err",
                                       "WRN",
                                       "wrn",
                                       "INF",
                                       "inf",
                                       "E",
                                       "RR",
                                       "W",
                                       "N",
                                       "F",
                                       "I",
                                       "HTTP/1.1\"",
                                       "HTTP/2.0\" ",
                                       "HTTP/1.1",
                                       "\"",
                                       "100",
                                       "099",
                                       "200",
                                       "404",
                                       "599",
                                       "600",
                                       "1404",
                                       "5000",
                                       "12",
                                       "duration",
                                       "Latency",
                                       "TOOK",
                                       "elapsed",
                                       "=",
                                       " = ",
                                       "ms",
                                       "MS",
                                       "msec",
                                       "timeout",
                                       "TIMEOUT",
                                       "timeouts",
                                       "panic",
                                       "Exception",
                                       "failed",
                                       "refused",
                                       "unreachable",
                                       "denied",
                                       "\xC4\xB1",
                                       "\xC4\xB0",
                                       "\xC5\xBF",
                                       "\xE2\x84\xAA",
                                       "\xC2\xA0",
                                       "\xE3\x80\x80",
                                       "\xC2\x85",
                                       "\xE2\x80\x8B",
                                       "\xC3\xA9",
                                       "\xFF",
                                       "\xC4",
                                       "\xE2\x80",
                                       "\xED\xA0\x80",
                                       "\xC0\xA0",
                                       "\xC4\xB1nf",
                                       "\xC4\xB1NF",
                                       " \xC4\xB1nF ",
                                       "\xC1\x85RR",
                                       "E\xC1\x92R",
                                       "refu\u017Fed",
                                       "TOO\xE2\x84\xAA",
                                       "\xE0\x81\x85",
                                       "\xF0\x80\x81\x85",
                                       "_",
                                       "-",
                                       ".",
                                       ":",
                                       ";",
                                       "/",
                                       "9",
                                       "x"};
  static const char* const seps[] = {" ", " ", " ", "", "\t", "  ", "\xC2\xA0", "\v", "\r"};
  std::string line;
  if (rng() % 4 == 0) line += seps[rng() % std::size(seps)];
  size_t n = rng() % 14 + 1;
  for (size_t i = 0; i < n; ++i) {
    line += tokens[rng() % std::size(tokens)];
    line += seps[rng() % std::size(seps)];
  }
  return line;
}

std::string randomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Valid text with invalid sequences spliced in: truncated, overlong, surrogate.
std::string brokenUTF8(std::mt19937_64& rng, const std::string& base) {
  static const char* const bad[] = {
      "\xC3",         "\xE2\x82",     "\xF0\x9F\x98",        "\xC0\xAF",
      "\xE0\x80\xAF", "\xED\xB2\x80", "\xF4\x90\x80\x80",    "\x80",
      "\xBF\xBF",     "\xFE",         "\xF8\x88\x80\x80\x80"};
  std::string s = base;
  size_t n = rng() % 4 + 1;
  for (size_t i = 0; i < n; ++i) s.insert(rng() % (s.size() + 1), bad[rng() % std::size(bad)]);
  return s;
}

TEST(ParseLine, MatchesPlainClassifierOnGeneratedLines) {
  std::mt19937_64 rng(20261220);
  std::vector<std::string> lines = corpus::RealisticLines(500000, 7);
  for (int i = 0; i < 300000; ++i) lines.push_back(wordLine(rng));
  for (int i = 0; i < 100000; ++i) lines.push_back(randomBytes(rng, rng() % 160));
  for (int i = 0; i < 100000; ++i) lines.push_back(brokenUTF8(rng, lines[rng() % 500000]));
  for (int i = 0; i < 200; ++i) {
    std::string big;
    while (big.size() < 64 * 1024) big += (rng() % 2 ? wordLine(rng) : lines[rng() % 500000]) + " ";
    lines.push_back(std::move(big));
  }
  ASSERT_GE(lines.size(), 1000000u);

  size_t mismatches = 0;
  std::map<std::string, size_t> levels;
  size_t withHTTP = 0, withMs = 0, withKW = 0;
  for (const std::string& line : lines) {
    reference::Parsed want = reference::ParseLine(line);
    for (bool bySearch : {false, true}) {
      reference::Parsed got = fastParse(line, bySearch);
      if (got != want && ++mismatches <= 10) {
        ADD_FAILURE() << (bySearch ? "by search: " : "") << "line \""
                      << testing::Escaped(line, 300) << "\"\n got  " << reference::Describe(got)
                      << "\n want " << reference::Describe(want);
      }
    }
    ++levels[want.Level];
    withHTTP += want.HTTPCode != 0;
    withMs += want.LatencyMs != 0;
    withKW += !want.ErrKW.empty();
  }
  EXPECT_EQ(mismatches, 0u);
  // The generated lines reach every branch, or the comparison proves little.
  for (const char* l : {"INFO", "WARN", "ERROR", "DEBUG", "TRACE", "UNKNOWN"}) {
    EXPECT_GT(levels[l], 1000u) << l;
  }
  EXPECT_GT(withHTTP, 100000u);
  EXPECT_GT(withMs, 50000u);
  EXPECT_GT(withKW, 50000u);
}

TEST(ParseLine, SameResultsFromManyThreads) {
  std::vector<std::string> lines = corpus::RealisticLines(20000, 11);
  std::vector<reference::Parsed> want;
  for (const auto& l : lines) want.push_back(reference::ParseLine(l));
  std::vector<size_t> bad(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < bad.size(); ++t) {
    threads.emplace_back([&, t] {
      ParsedLine p;
      for (size_t i = 0; i < lines.size(); ++i) {
        bool ok = ParseLine(lines[i], p);
        std::set<std::string> kws(p.ErrKW.begin(), p.ErrKW.end());
        if (ok != want[i].ok || p.Level != want[i].Level || p.HTTPCode != want[i].HTTPCode ||
            kws != want[i].ErrKW) {
          ++bad[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < bad.size(); ++t) EXPECT_EQ(bad[t], 0u) << "thread " << t;
}

}  // namespace
}  // namespace quellan
