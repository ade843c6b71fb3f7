// Tests for the classification keys: loading and checking them, the table of
// lines under each key, the pieces of JSON line reading, and comparisons with
// the plain classifier and with an independent JSON decoder on generated lines.
#include "classify/line_rules.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/decoder.h"
#include "corpus.h"
#include "classify/json_line.h"
#include "json_line_reference.h"
#include "parse_check.h"
#include "parser_reference.h"

namespace quellan {
namespace {

// Classifies the line with the code under test and turns the record into reference::Parsed, so
// that tests can compare with ==. Two busy lines come first because rules with json_lines on read
// the first through its members and the second as text; either way the record is full when the
// real line arrives.
reference::Parsed parse(const LineRules& rules, std::string_view line) {
  ParsedLine p;
  // A record reused from a busy line must come back fully reset.
  (void)ParseLine(R"({"level":"error","status":503,"duration_ms":9,"msg":"timeout panic"})", rules,
                  p);
  (void)ParseLine("ERROR 503 took=5ms timeout panic", rules, p);
  bool ok = ParseLine(line, rules, p);
  return testing::AsReference(ok, p, line);
}

// Takes a config text the whole way, through decodeConfig and NewLineRules. The checks are EXPECT
// because ASSERT needs a function returning void, so after a failed check the pointer handed back
// may be null, and a caller that wants to stop there has to test it itself.
std::shared_ptr<const LineRules> rulesFrom(const std::string& configText) {
  Config cfg;
  Status st = decodeConfig(configText, cfg);
  EXPECT_TRUE(st.ok()) << configText << ": " << st.message();
  auto [rules, err] = NewLineRules(cfg.Rules);
  EXPECT_TRUE(err.ok()) << err.message();
  return rules;
}

// One line and what is expected of it. 0 stands for no status in http, and in ms for no latency or
// one below a millisecond. kw holds lower-case text and, being a set, says nothing of order or
// repeats.
struct Case {
  std::string line;
  std::string level;
  int64_t http;
  int64_t ms;
  std::set<std::string> kw;
};

void checkCases(const std::string& configText, const std::vector<Case>& cases) {
  SCOPED_TRACE("config: " + configText);
  auto rules = rulesFrom(configText);
  ASSERT_TRUE(rules);
  for (const Case& c : cases) {
    SCOPED_TRACE("line: " + c.line);
    reference::Parsed got = parse(*rules, c.line);
    // A latency above 0 ms is a latency; whether a 0 ms member counts is checked
    // against the independent JSON reader on generated lines.
    reference::Parsed want{c.level, c.http, c.ms, c.kw, true, c.ms != 0 || got.HasLatency};
    EXPECT_EQ(got, want) << "got " << reference::Describe(got) << " want "
                         << reference::Describe(want);
  }
}

// Checks what decodeConfig stores, before any rules are built: key names match in other letter
// cases too, and keywords keep the spelling of the file, although the rules report them in lower
// case.
TEST(RuleKeys, LoadedFromTheFile) {
  Config cfg;
  ASSERT_TRUE(decodeConfig(R"({"logs": ["a"], "JSON_Lines": true,
      "error_keywords": ["OOMKilled", "segfault"], "error_keywords_add": ["circuit open"],
      "level_aliases": {"CRIT": "error", "Notice": "INFO", "crit": "WARN"},
      "http_status_rule": "strict", "retry_max": 2})",
                           cfg)
                  .ok());
  EXPECT_TRUE(cfg.Rules.JSONLines);
  ASSERT_TRUE(cfg.Rules.ErrorKeywords);
  EXPECT_EQ(*cfg.Rules.ErrorKeywords, (std::vector<std::string>{"OOMKilled", "segfault"}));
  EXPECT_EQ(cfg.Rules.ErrorKeywordsAdd, (std::vector<std::string>{"circuit open"}));
  using Alias = std::pair<std::string, std::string>;
  // Words that differ only in case are one alias, which keeps its first spelling and takes the
  // last level. "CRIT": "error" followed by "crit": "WARN" thus leaves CRIT with WARN. The
  // lower-case level name "error" is accepted on the way.
  EXPECT_EQ(cfg.Rules.LevelAliases, (std::vector<Alias>{{"CRIT", "WARN"}, {"Notice", "INFO"}}));
  EXPECT_EQ(cfg.Rules.HTTPStatusRule, "strict");
  // The keys around them are read as before.
  EXPECT_EQ(cfg.Logs, std::vector<std::string>{"a"});
  EXPECT_EQ(cfg.RetryMax, 2);

  // Absent keys, null and a later occurrence.
  cfg = Config{};
  ASSERT_TRUE(decodeConfig(R"({"error_keywords": ["x"], "error_keywords": null,
      "json_lines": true, "json_lines": null, "level_aliases": {"E": "ERROR"},
      "level_aliases": {}, "http_status_rule": "strict", "HTTP_STATUS_RULE": "any"})",
                           cfg)
                  .ok());
  // A null treats the two keys differently: the flag keeps the true it had, while the keyword list
  // goes back to not given, which means the built-in seven.
  EXPECT_TRUE(cfg.Rules.JSONLines);
  EXPECT_FALSE(cfg.Rules.ErrorKeywords);
  EXPECT_TRUE(cfg.Rules.LevelAliases.empty());
  EXPECT_EQ(cfg.Rules.HTTPStatusRule, "any");
  EXPECT_FALSE(cfg.Rules.Default());  // json_lines stays true

  cfg = Config{};
  ASSERT_TRUE(decodeConfig(R"({"logs": [], "error_keywords": []})", cfg).ok());
  // An empty list is not the same as no list: the optional is set and holds no words, which turns
  // keyword search off rather than leaving the built-in words.
  ASSERT_TRUE(cfg.Rules.ErrorKeywords);
  EXPECT_TRUE(cfg.Rules.ErrorKeywords->empty());

  cfg = Config{};
  ASSERT_TRUE(decodeConfig("{}", cfg).ok());
  EXPECT_TRUE(cfg.Rules.Default());
  EXPECT_EQ(cfg, Config{});
}

// Each entry pairs a config with a piece of the expected message, sometimes all of it and
// sometimes a short part. The message quotes the key as the file spells it, so
// "Error_Keywords_Add" comes back with its capitals. A level name may be given in lower case, yet
// the rule name "STRICT" is refused.
TEST(RuleKeys, BadValuesAreLoadErrorsNamingTheKey) {
  struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"json_lines": "yes"})", R"(cannot decode string into field "json_lines")"},
      {R"({"json_lines": 1})", R"(cannot decode number into field "json_lines")"},
      {R"({"error_keywords": "OOMKilled"})", R"(cannot decode string into field "error_keywords")"},
      {R"({"error_keywords": [""]})",
       R"(invalid value in field "error_keywords": "" is not a keyword (want ASCII letters, words separated by one blank))"},
      {R"({"error_keywords": ["seg-fault"]})",
       R"(invalid value in field "error_keywords": "seg-fault" is not a keyword (want ASCII letters, words separated by one blank))"},
      {R"({"Error_Keywords_Add": ["ok", "5xx"]})",
       R"(invalid value in field "Error_Keywords_Add": "5xx" is not a keyword)"},
      {R"({"error_keywords_add": ["two  blanks"]})", R"("two  blanks" is not a keyword)"},
      {R"({"error_keywords_add": [" lead"]})", R"(" lead" is not a keyword)"},
      {R"({"error_keywords_add": ["caf\u00e9"]})", "\"caf\xC3\xA9\" is not a keyword"},
      {R"({"error_keywords_add": [1]})", R"(cannot decode number into field "error_keywords_add")"},
      {R"({"error_keywords_add": [["x"]]})",
       R"(cannot decode array into field "error_keywords_add")"},
      {R"({"error_keywords_add": [null]})",
       R"(cannot decode null into field "error_keywords_add")"},
      {R"({"level_aliases": ["CRIT"]})", R"(cannot decode array into field "level_aliases")"},
      {R"({"level_aliases": {"CRIT": "FATAL"}})",
       R"(invalid value in field "level_aliases": "CRIT" names the level "FATAL", which is not one of INFO, WARN, ERROR, DEBUG, TRACE, UNKNOWN)"},
      {R"({"level_aliases": {"CRIT": "WARNING"}})", R"(names the level "WARNING")"},
      {R"({"level_aliases": {"": "INFO"}})",
       R"(invalid value in field "level_aliases": "" is not a level word (want ASCII letters only))"},
      {R"({"level_aliases": {"E1": "ERROR"}})", R"("E1" is not a level word)"},
      {R"({"level_aliases": {"NO TICE": "INFO"}})", R"("NO TICE" is not a level word)"},
      {R"({"level_aliases": {"CRIT": 5}})", R"(cannot decode number into field "level_aliases")"},
      {R"({"level_aliases": {"CRIT": {"x": 1}}})",
       R"(cannot decode object into field "level_aliases")"},
      {R"({"http_status_rule": "lenient"})",
       R"(invalid value in field "http_status_rule": unknown rule "lenient" (want "any" or "strict"))"},
      {R"({"http_status_rule": "STRICT"})", R"(unknown rule "STRICT")"},
      {R"({"http_status_rule": true})", R"(cannot decode bool into field "http_status_rule")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Config cfg;
    Status st = decodeConfig(c.text, cfg);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
  }
  // The same checks guard rules built in code.
  LineRuleKeys k;
  // An underscore is not a letter, so the second word fails even though the first is fine. The
  // result then carries no rules at all, and the message names the key the words would have in a
  // file.
  k.ErrorKeywordsAdd = {"ok", "no_underscores"};
  auto [rules, st] = NewLineRules(k);
  EXPECT_FALSE(rules);
  EXPECT_NE(st.message().find(R"(field "error_keywords_add")"), std::string::npos);
}

// Without keys the classifier must equal the plain reference one on realistic lines. A list that
// names the built-in seven again has to give the same results, although it holds Timeout twice and
// comes in another order.
TEST(RuleKeys, NoKeyIsTheBuiltInClassifier) {
  auto rules = rulesFrom("{}");
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->IsDefault());
  // The same seven keywords, given in another order and case, change nothing either.
  auto same = rulesFrom(
      R"({"error_keywords": ["DENIED", "timeout", "panic", "exception", "failed", "refused", "unreachable", "Timeout"]})");
  for (const auto& line : corpus::RealisticLines(20000, 5)) {
    ASSERT_EQ(parse(*rules, line), reference::ParseLine(line)) << line;
    ASSERT_EQ(parse(*same, line), reference::ParseLine(line)) << line;
  }
  // The corners a rebuilt keyword list could change: U+017F, which case-insensitive matching takes
  // for an s, so that the first line still matches refused; a JSON-looking line, read as text
  // here; and the empty line.
  for (const char* line : {"conn REFU\u017FED", "{\"level\":\"info\"} ERROR", ""}) {
    EXPECT_EQ(parse(*same, line), reference::ParseLine(line)) << line;
  }
}

TEST(RuleKeys, ErrorKeywords) {
  // An underscore is part of a word and a hyphen is not, which is why deadlock_x is passed over
  // and deadlock-detector counts. A phrase is reported in lower case with one blank, whatever
  // white space the line has inside it.
  checkCases(R"({"error_keywords": ["OOMKilled", "segfault", "deadlock", "circuit open"]})",
             {
                 {"pod OOMKilled after segfault", "UNKNOWN", 0, 0, {"oomkilled", "segfault"}},
                 {"oomkilled OOMKILLED", "UNKNOWN", 0, 0, {"oomkilled"}},
                 // The built-in seven are gone.
                 {"ERROR timeout: connection refused", "ERROR", 0, 0, {}},
                 // Whole words only.
                 {"deadlocks and xdeadlock and deadlock_x", "UNKNOWN", 0, 0, {}},
                 {"deadlock-detector fired", "UNKNOWN", 0, 0, {"deadlock"}},
                 // A phrase matches across any run of white space.
                 {"WARN Circuit   Open for payments", "WARN", 0, 0, {"circuit open"}},
                 {"circuit\topen", "UNKNOWN", 0, 0, {"circuit open"}},
                 {"circuit opened", "UNKNOWN", 0, 0, {}},
                 // Only ASCII letters fold: a Kelvin sign is not a k.
                 {"OOM\xE2\x84\xAAilled", "UNKNOWN", 0, 0, {}},
             });
  // Here the built-in words stay and keep their wider folding, and the long s is kept in the
  // reported text. In "circuit open; circuit half" the phrase takes the first two words, then the
  // lone circuit matches by itself.
  checkCases(R"({"error_keywords_add": ["OOMKilled", "circuit", "circuit open"]})",
             {
                 {"OOMKilled: connection refused", "UNKNOWN", 0, 0, {"oomkilled", "refused"}},
                 // The built-in rule's folding stays for the built-in words.
                 {"conn refu\u017Fed", "UNKNOWN", 0, 0, {"refu\u017Fed"}},
                 // The longer phrase wins where both could start.
                 {"circuit open; circuit half", "UNKNOWN", 0, 0, {"circuit open", "circuit"}},
             });
  checkCases(R"({"error_keywords": []})", {{"ERROR timeout panic", "ERROR", 0, 0, {}}});
}

// A long keyword list, given with every word twice in other capitals: each
// word kept once, in the order given, and each found in a line.
TEST(RuleKeys, HundredThousandKeywordsEachKeptOnce) {
  // Writes i in base 26, lowest digit first, after the letters kw: 0 gives kwa, 25 gives kwz, 26
  // gives kwab. The last digit is not zero unless it is the sole one, so no two numbers share a
  // word. Below 100000 there are at most four digits.
  auto word = [](size_t i) {
    std::string w = "kw";
    for (size_t n = i;; n /= 26) {
      w += static_cast<char>('a' + n % 26);
      if (n < 26) break;
    }
    return w;
  };
  auto upper = [](std::string w) {
    for (char& c : w) c = static_cast<char>(c - 'a' + 'A');
    return w;
  };
  constexpr size_t kWords = 100000;
  LineRuleKeys k;
  k.ErrorKeywords.emplace();
  nlohmann::json want = nlohmann::json::array();
  for (size_t i = 0; i < kWords; ++i) {
    k.ErrorKeywords->push_back(word(i));
    want.push_back(word(i));
  }
  // The repeats run backwards and in capitals, so the expected list comes out right only if the
  // first occurrence fixes the place and case does not count when words are compared.
  for (size_t i = 0; i < kWords; ++i) k.ErrorKeywordsAdd.push_back(upper(word(kWords - 1 - i)));
  auto [rules, err] = NewLineRules(k);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(rules);
  EXPECT_EQ(nlohmann::json::parse(rules->JSON())["error_keywords"], want);
  // Both ends, the second word and the middle stand for the list. kwnotone has six letters after
  // kw, more than any word in it, and must not add a match.
  for (size_t i : {size_t{0}, size_t{1}, kWords / 2, kWords - 1}) {
    SCOPED_TRACE(word(i));
    reference::Parsed got = parse(*rules, "ERROR " + upper(word(i)) + " and kwnotone");
    EXPECT_EQ(got.ErrKW, std::set<std::string>{word(i)});
  }
}

TEST(RuleKeys, LevelAliases) {
  // In "I0712 E 503 handler" I0712 is not the word of an alias, so E decides. In "x INF y CRITs"
  // no whole level word matches, CRITs being longer than the alias, and the marker INF gives INFO.
  // The last two lines show that an alias for WARNING leaves WARN alone.
  checkCases(
      R"({"level_aliases": {"CRIT": "ERROR", "NOTICE": "INFO", "SEVERE": "ERROR", "E": "ERROR", "warning": "ERROR"}})",
      {
          {"12:00 CRIT disk full", "ERROR", 0, 0, {}},
          {"crit disk full", "ERROR", 0, 0, {}},
          {"Notice: rotated", "INFO", 0, 0, {}},
          // The leftmost word decides, alias or built-in.
          {"SEVERE then DEBUG", "ERROR", 0, 0, {}},
          {"DEBUG then SEVERE", "DEBUG", 0, 0, {}},
          {"I0712 E 503 handler", "ERROR", 503, 0, {}},
          // Whole words only; markers still apply when no word is found.
          {"CRITICAL and NOTICED", "UNKNOWN", 0, 0, {}},
          {"x INF y CRITs", "INFO", 0, 0, {}},
          // An alias of a built-in word gives it its level.
          {"WARNING low disk", "ERROR", 0, 0, {}},
          {"WARN low disk", "WARN", 0, 0, {}},
      });
}

// Under strict a number from 100 to 599 counts after an HTTP version with its closing quote, after
// status with = or :, or after code with =. Other three-digit numbers, such as a row count or part
// of an address, are passed over.
TEST(RuleKeys, StrictHTTPStatus) {
  // status=600 is out of range, so the search goes on and finds code=302. In the line after it
  // nothing fits: xstatus is another word, 5030 has four digits, and code takes no colon.
  checkCases(R"({"http_status_rule": "strict"})",
             {
                 {"GET /a HTTP/1.1\" 404 512", "UNKNOWN", 404, 0, {}},
                 {"rows=102 amount=115.00", "UNKNOWN", 0, 0, {}},
                 {"latency = 120 ms", "UNKNOWN", 0, 120, {}},
                 {"peer 192.168.1.7 status=503", "UNKNOWN", 503, 0, {}},
                 {"upstream Status: 502 after 300 ms", "UNKNOWN", 502, 0, {}},
                 {"code=201 id=404", "UNKNOWN", 201, 0, {}},
                 {"status=600 then code=302", "UNKNOWN", 302, 0, {}},
                 {"xstatus=503 status=5030 code:404", "UNKNOWN", 0, 0, {}},
                 // A JSON line without json_lines is a plain line.
                 {R"({"status":503})", "UNKNOWN", 0, 0, {}},
             });
  checkCases(R"({"http_status_rule": "any"})", {{"rows=102", "UNKNOWN", 102, 0, {}}});
}

// With json_lines on, a line that is one JSON object is read by its members. Several member names
// can give the same result and are tried in order, and a value of an unusable kind lets the next
// name be tried: a level of 7 gives way to lvl, and a status of "ok" to status_code.
TEST(RuleKeys, JSONLines) {
  // A status of 700 is an integer out of range and ends the search, so status_code 201 is not
  // used, while 404.0 is not taken as an integer and is skipped. The millisecond members go before
  // the duration texts, so latency_ms 7 wins over "120ms". "300us" is a valid duration and
  // truncates to 0, "-5s" is negative and is skipped, and 2m3.25s makes 123250 ms.
  checkCases(
      R"({"json_lines": true})",
      {
          // The level member decides, not the words of the message.
          {R"({"ts":"2026-12-20T10:00:00Z","msg":"error budget info","level":"info"})",
           "INFO",
           0,
           0,
           {}},
          {R"(  {"severity":"WARNING","lvl":"debug"}  )", "WARN", 0, 0, {}},
          {R"({"lvl":"Trace","level":7})", "TRACE", 0, 0, {}},
          {R"({"log.level":"error"})", "ERROR", 0, 0, {}},
          {R"({"log":{"level":"debug","x":{"level":"error"}}})", "DEBUG", 0, 0, {}},
          {R"({"log.level":"warn","log":{"level":"debug"}})", "WARN", 0, 0, {}},
          {R"({"level":"fatal"})", "UNKNOWN", 0, 0, {}},
          {R"({"level":"info ","msg":"ERROR"})", "UNKNOWN", 0, 0, {}},
          {R"({"msg":"ERROR x"})", "UNKNOWN", 0, 0, {}},
          {"{}", "UNKNOWN", 0, 0, {}},
          // Status: number or digit string; other numbers never count.
          {R"({"status":503,"rows":102})", "UNKNOWN", 503, 0, {}},
          {R"({"rows":102,"amount":115.00})", "UNKNOWN", 0, 0, {}},
          {R"({"status_code":"404"})", "UNKNOWN", 404, 0, {}},
          {R"({"http":{"status_code":301},"status":"x"})", "UNKNOWN", 301, 0, {}},
          {R"({"http.status_code":500,"http":{"status_code":301}})", "UNKNOWN", 500, 0, {}},
          {R"({"status":"ok","status_code":201})", "UNKNOWN", 201, 0, {}},
          {R"({"status":700,"status_code":201})", "UNKNOWN", 0, 0, {}},
          {R"({"status":-404})", "UNKNOWN", 0, 0, {}},
          {R"({"status":404.0,"status_code":202})", "UNKNOWN", 202, 0, {}},
          // Latency: a number of milliseconds, or a duration text.
          {R"({"duration_ms":120,"latency_ms":5})", "UNKNOWN", 0, 120, {}},
          {R"({"took_ms":12.9})", "UNKNOWN", 0, 12, {}},
          {R"({"elapsed_ms":1.5e3})", "UNKNOWN", 0, 1500, {}},
          {R"({"duration":"1.5s"})", "UNKNOWN", 0, 1500, {}},
          {R"({"latency":"2m3.25s"})", "UNKNOWN", 0, 123250, {}},
          {R"({"duration":"120ms","latency_ms":7})", "UNKNOWN", 0, 7, {}},
          {R"({"duration":"soon","latency":"300us"})", "UNKNOWN", 0, 0, {}},
          {R"({"duration":"-5s","latency":"4ms"})", "UNKNOWN", 0, 4, {}},
          {R"({"duration_ms":-3,"took_ms":8})", "UNKNOWN", 0, 8, {}},
          {R"({"duration":120,"took_ms":"8"})", "UNKNOWN", 0, 0, {}},
          // Keywords only in msg, message, error, err.
          {R"({"msg":"upstream timeout","error":"connection refused","trace":"panic"})",
           "UNKNOWN",
           0,
           0,
           {"timeout", "refused"}},
          {R"({"message":"Access DENIED","err":{"msg":"panic"}})", "UNKNOWN", 0, 0, {"denied"}},
          {R"({"panic":"failed","err":"failed"})", "UNKNOWN", 0, 0, {"failed"}},
      });
}

TEST(RuleKeys, JSONLineCorners) {
  // The second log member replaces the first one whole, so a level found inside the first must be
  // forgotten even when the second is a plain string. 18446744073709551617 is 2^64 + 1 and would
  // become 1 if it wrapped. 9223372036854775807ns is the largest duration that fits and makes
  // 9223372036854 ms; one nanosecond more is refused, so took_ms counts. A took_ms of -0 is zero,
  // not negative, so the latency of 1s is not reached.
  checkCases(
      R"({"json_lines": true})",
      {
          // Escapes are decoded in names and values.
          {R"({"le\u0076el":"\u0045RROR","msg":"a\ttimeout\nb \"refused\""})",
           "ERROR",
           0,
           0,
           {"timeout", "refused"}},
          {R"({"msg":"time\u006fut \ud83d\ude00 panic\/x"})",
           "UNKNOWN",
           0,
           0,
           {"timeout", "panic"}},
          {R"({"msg":"timeout\u0000"})", "UNKNOWN", 0, 0, {"timeout"}},
          // A long s in a later member: that text is searched again, the
          // keywords found before it kept.
          {R"({"msg":"panic","error":"timeout refu\u017Fed"})",
           "UNKNOWN",
           0,
           0,
           {"panic", "timeout", "refu\u017Fed"}},
          // Nested objects and arrays are skipped, however deep.
          {R"({"a":{"b":[1,{"level":"error"},[[],{}]],"c":{"d":{"e":null}}},"level":"debug"})",
           "DEBUG",
           0,
           0,
           {}},
          {"{\"x\":" + std::string(5000, '[') + std::string(5000, ']') + ",\"level\":\"trace\"}",
           "TRACE",
           0,
           0,
           {}},
          // Duplicate members: the last one counts, as JSON decoders keep it.
          {R"({"level":"error","level":"info","status":500,"status":201})", "INFO", 201, 0, {}},
          {R"({"log":{"level":"error"},"log":{"x":1}})", "UNKNOWN", 0, 0, {}},
          {R"({"log":{"level":"error"},"log":"plain"})", "UNKNOWN", 0, 0, {}},
          {R"({"msg":"timeout","msg":"fine"})", "UNKNOWN", 0, 0, {}},
          // Huge numbers: saturated, never wrapped.
          {R"({"duration_ms":99999999999999999999999,"status":18446744073709551617})",
           "UNKNOWN",
           0,
           std::numeric_limits<int64_t>::max(),
           {}},
          {R"({"duration_ms":1e400})", "UNKNOWN", 0, std::numeric_limits<int64_t>::max(), {}},
          {R"({"duration_ms":1e-400,"status":"00000000000000000000000000503"})",
           "UNKNOWN",
           503,
           0,
           {}},
          {R"({"took_ms":-0,"latency":"1s"})", "UNKNOWN", 0, 0, {}},
          {R"({"duration":"9223372036854775807ns"})", "UNKNOWN", 0, 9223372036854, {}},
          {R"({"duration":"9223372036854775808ns","took_ms":3})", "UNKNOWN", 0, 3, {}},
          // Blanks around the object are trimmed, Unicode ones too.
          {"\xC2\xA0 {\"level\" : \"warn\" ,\n\"status\":\t404 }\t", "WARN", 404, 0, {}},
      });
}

// Strings are scanned a word at a time up to the next byte that needs a look:
// one such byte (an escape, a raw control character, a multi-byte or broken
// UTF-8 sequence, the closing quote itself) at every place in a string, at
// every alignment within the line, read as an independent JSON decoder reads it.
TEST(JSONLineDecoder, StringScanAgreesAtEveryPositionAndAlignment) {
  // Nine of these are valid inside a string, six are not, and the last, a lone backslash, depends
  // on what follows: before a b it forms the escape \b, at the end of the value it takes the
  // closing quote as its own and leaves the string open.
  const std::vector<std::string> specials = {
      "\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d\\ude00", "\x01", "\x1f", "\x7f",
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\xE2\x82", "\\x", "\\"};
  // Shared by all lines, accepted or not, so anything a line leaves behind would spoil the next.
  JSONLineFields fields;
  JSONLineScratch scratch;
  std::string text;
  size_t checked = 0, accepted = 0;
  // A name of pad letters shifts the value by one byte at a time, through the eight offsets within
  // an eight-byte word, and lengths up to 20 let the special byte fall well beyond the first word
  // of the value.
  for (size_t pad = 0; pad < 8; ++pad) {
    for (size_t len = 0; len <= 20; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        for (const std::string& sp : specials) {
          std::string value = std::string(at, 'a') + sp + std::string(len - at, 'b');
          std::string line = "{\"" + std::string(pad, 'p') + "\":0,\"msg\":\"" + value + "\"}";
          SCOPED_TRACE(::testing::PrintToString(line));
          // With exceptions off, a line that does not parse comes back as a discarded value, which
          // is the reference answer for whether the line is JSON.
          nlohmann::json want = nlohmann::json::parse(line, nullptr, false);
          bool ok = DecodeJSONLine(line, fields, scratch);
          ++checked;
          ASSERT_EQ(ok, !want.is_discarded());
          if (!ok) continue;
          ++accepted;
          const JSONLineValue& v = fields.slot[kSlotMsg];
          ASSERT_EQ(v.kind, JSONLineValue::Kind::kString);
          EXPECT_EQ(JSONStringText(v, text), want["msg"].get<std::string>());
        }
      }
    }
  }
  // Both outcomes are reached in numbers.
  EXPECT_GT(accepted, checked / 3);
  // That makes 16 specials at 231 places and 8 shifts, 29568 lines, of which 18312 are valid,
  // about 62 percent. The bounds of a third and three quarters leave room for a changed list but
  // fail if one outcome all but vanishes.
  EXPECT_LT(accepted, checked * 3 / 4);
}

// A line that fails as JSON is classified from its whole text, and nothing read from its members
// before the flaw may remain in the result.
TEST(RuleKeys, LinesThatOnlyLookLikeJSON) {
  // Not one JSON object: the built-in rules read the line as text.
  auto rules = rulesFrom(R"({"json_lines": true})");
  for (std::string line : {
           R"({not json} ERROR 503)",
           R"({"level":"info"} ERROR)",
           R"({"level":"info"}})",
           R"({"level":"info",} WARN)",
           R"({'level':'info'} warn)",
           R"({"level":"info" "status":503})",
           R"({"level":info} DEBUG)",
           R"([{"level":"info"}] ERROR)",
           R"({"level":"info","n":01})",
           R"({"level":"info","n":1.})",
           R"({"level":"info","n":-})",
           R"({"level":"info","n":.5})",
           R"({"level":"info","n":+1})",
           R"({"level":"info","x":[1,2,]})",
           R"({"level":"info","x":{"a"}})",
           R"({"level":"info","x":[}]})",
           R"({"level":"info","x":tru})",
           R"({"level":"info","msg":"bad \x escape"})",
           R"({"level":"info","msg":"lone \ud800 surrogate"})",
           R"({"level":"info","msg":"lone \udc00 low"})",
           R"({"level":"info","msg":"\u12G4"})",
           "{\"level\":\"info\",\"msg\":\"tab\tinside\"} ERROR",
           "{\"level\":\"info\",\"msg\":\"bad \xFF byte\"} ERROR",
           "{\"level\":\"info\",\"msg\":\"overlong \xC0\xAF\"}",
           "{\"level\":\"info\",\"msg\":\"surrogate \xED\xA0\x80\"}",
           "{\"level\":\"info\",\"msg\":\"cut \xE2\x82\"}",
           "{\"level\":\"info\"\xC2\xA0}",
           "{\"level\":\"info\"\v}",
           "{",
           "{}}",
           "{ERROR}",
       }) {
    SCOPED_TRACE(line);
    EXPECT_EQ(parse(*rules, line), reference::ParseLine(line))
        << reference::Describe(parse(*rules, line));
  }
  // Valid UTF-8 beyond ASCII is fine.
  checkCases(R"({"json_lines": true})",
             {{"{\"msg\":\"Jos\xC3\xA9 timeout \xF0\x9F\x98\x80\",\"level\":\"warn\"}",
               "WARN",
               0,
               0,
               {"timeout"}}});
}

TEST(RuleKeys, KeysTogether) {
  // Aliases work on a JSON level member as well as on words in text. The last line has text after
  // its object and so is read as text: crit still becomes ERROR through the alias, and the strict
  // rule drops rows=102.
  checkCases(
      R"({"json_lines": true, "http_status_rule": "strict", "error_keywords_add": ["OOMKilled"],
          "level_aliases": {"CRIT": "ERROR", "NOTICE": "INFO"}})",
      {
          {R"({"level":"crit","msg":"container OOMKilled","status":"503"})",
           "ERROR",
           503,
           0,
           {"oomkilled"}},
          {R"({"severity":"Notice","error":"timeout"})", "INFO", 0, 0, {"timeout"}},
          {"NOTICE rows=102 status=200 OOMKilled took=4ms", "INFO", 200, 4, {"oomkilled"}},
          {R"({"level":"crit"} rows=102)", "ERROR", 0, 0, {}},
      });
}

// The worked examples of the operations guide, as it shows them.
TEST(RuleKeys, OperationsGuideExamples) {
  // One line read under two configs below. As text its leftmost level word is the error of "error
  // budget" and its first three-digit number is the row count; by its members it is INFO with no
  // status.
  const std::string rows102 =
      R"({"ts":"2026-12-20T10:00:00Z","msg":"error budget info","level":"info","rows":102})";
  const std::string nested =
      R"({"level":"warn","msg":"upstream timeout","http":{"status_code":503},"duration":"1.5s"})";
  // The results without any key, against which the tables below can be read. 192 comes out of the
  // address because the default rule takes the first number from 100 to 599 wherever it stands.
  checkCases("{}", {{rows102, "ERROR", 102, 0, {}},
                    {nested, "WARN", 503, 0, {"timeout"}},
                    {"12:00:01 CRIT disk full on /var", "UNKNOWN", 0, 0, {}},
                    {"notice: certificate renewed, debug info follows", "DEBUG", 0, 0, {}},
                    {"query done rows=102 amount=115.00", "UNKNOWN", 102, 0, {}},
                    {"peer 192.168.1.7 code=201", "UNKNOWN", 192, 0, {}}});
  checkCases(R"({"json_lines": true})", {{rows102, "INFO", 0, 0, {}},
                                         {nested, "WARN", 503, 1500, {"timeout"}},
                                         {R"({"level":"warn"} ERROR)", "WARN", 0, 0, {}}});
  checkCases(
      R"({"error_keywords_add": ["OOMKilled", "segfault", "circuit open"]})",
      {{"pod api-7 OOMKilled: connection refused", "UNKNOWN", 0, 0, {"oomkilled", "refused"}},
       {"WARN Circuit  Open for payments", "WARN", 0, 0, {"circuit open"}},
       {"deadlocks in segfaults", "UNKNOWN", 0, 0, {}}});
  checkCases(R"({"error_keywords": ["OOMKilled"]})",
             {{"pod api-7 OOMKilled: connection refused", "UNKNOWN", 0, 0, {"oomkilled"}},
              {"WARN Circuit  Open for payments", "WARN", 0, 0, {}}});
  // E1220 is a longer word than E, so in that line the level comes from the single E further on.
  checkCases(
      R"({"level_aliases": {"CRIT": "ERROR", "NOTICE": "INFO", "SEVERE": "ERROR", "E": "ERROR"}})",
      {{"12:00:01 CRIT disk full on /var", "ERROR", 0, 0, {}},
       {"notice: certificate renewed, debug info follows", "INFO", 0, 0, {}},
       {"E1220 12:00:01 handler.go:42] E request failed", "ERROR", 0, 0, {"failed"}},
       {"CRITICAL path", "UNKNOWN", 0, 0, {}}});
  checkCases(R"({"http_status_rule": "strict"})",
             {{R"(10.0.0.7 - - [20/Dec/2026:12:00:01 +0000] "GET /a HTTP/1.1" 404 512)",
               "UNKNOWN",
               404,
               0,
               {}},
              {"query done rows=102 amount=115.00", "UNKNOWN", 0, 0, {}},
              {"latency = 120 ms", "UNKNOWN", 0, 120, {}},
              {"upstream answered status=503 after 3 tries", "UNKNOWN", 503, 0, {}},
              {"peer 192.168.1.7 code=201", "UNKNOWN", 201, 0, {}}});
}

TEST(RuleKeys, EffectiveRulesShown) {
  auto rules = rulesFrom(R"({"json_lines": true, "http_status_rule": "strict",
      "error_keywords": ["OOMKilled", "Timeout"], "level_aliases": {"CRIT": "error"}})");
  nlohmann::json j = nlohmann::json::parse(rules->JSON());
  EXPECT_EQ(j["json_lines"], true);
  EXPECT_EQ(j["http_status_rule"], "strict");
  // The built-in timeout is listed before oomkilled although the config gives it second, so the
  // order here is not that of the file.
  EXPECT_EQ(j["error_keywords"], (nlohmann::json{"timeout", "oomkilled"}));
  EXPECT_EQ(j["level_words"]["crit"], "ERROR");
  EXPECT_EQ(j["level_words"]["warning"], "WARN");
  EXPECT_EQ(j["json_members"]["level"], (nlohmann::json{"level", "severity", "lvl", "log.level"}));
  std::string text = rules->Text();
  EXPECT_NE(text.find("crit=ERROR"), std::string::npos) << text;
  EXPECT_NE(text.find("\"oomkilled\""), std::string::npos) << text;
  EXPECT_NE(text.find("http_status_rule: strict"), std::string::npos) << text;

  nlohmann::json d = nlohmann::json::parse(DefaultLineRules()->JSON());
  EXPECT_EQ(d["json_lines"], false);
  EXPECT_EQ(d["http_status_rule"], "any");
  EXPECT_EQ(d["error_keywords"].size(), 7u);
  // The member names are shown where json_lines makes use of them, as in the rules above, and left
  // out here.
  EXPECT_FALSE(d.contains("json_members"));
  EXPECT_TRUE(
      nlohmann::json::parse(rulesFrom(R"({"error_keywords": []})")->JSON())["error_keywords"]
          .empty());
}

// The format is that of Go's time.ParseDuration: an optional sign, then numbers with a unit each.
// A number without a unit is refused except for 0, and both spellings of the micro sign, U+00B5
// and U+03BC, are accepted. Digits past a nanosecond are dropped. The limits are those of int64,
// so -9223372036854775808ns fits while its positive twin does not, and 2562048h, about
// 9.2233728e18 ns, is just too much.
TEST(GoDuration, AsGoReadsIt) {
  struct {
    std::string in;
    bool ok;
    int64_t ns;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"120ms", true, 120000000},
      {"1.5s", true, 1500000000},
      {"+2h45m", true, (2 * 3600 + 45 * 60) * 1000000000LL},
      {"1h2m3s4ms5us6ns", true, 3723004005006},
      {"300\xC2\xB5s", true, 300000},
      {"300\xCE\xBCs", true, 300000},
      {".5s", true, 500000000},
      {"5.s", true, 5000000000},
      {"-1.5m", true, -90000000000},
      {"0.000000001s", true, 1},
      {"1.0000000000000000000001s", true, 1000000000},
      {"9223372036854775807ns", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808ns", false, 0},
      {"2562048h", false, 0},
      {"", false, 0},
      {"5", false, 0},
      {"ms", false, 0},
      {".s", false, 0},
      {"1.5 s", false, 0},
      {"1d", false, 0},
      {"1S", false, 0},
      {"1ms ", false, 0},
      {"--1s", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A start value that none of the cases expects, so a success that leaves ns unset fails the
    // comparison, also where 0 is wanted.
    int64_t ns = -7;
    EXPECT_EQ(ParseGoDuration(c.in, ns), c.ok);
    if (c.ok) {
      EXPECT_EQ(ns, c.ns);
    }
  }
}

// The value is cut towards zero and held at the int64 limits. Going through a double would show:
// 123456789123456789 lies above 2^53 and would be rounded. 0. with 80 zeros and 1e82 is 10^-81
// times 10^82, exactly 10. 922337203685477580.79e1 is 9223372036854775807.9 and reaches the
// maximum by cutting, not by saturation.
TEST(JSONNumber, TruncatedExactlyAndSaturated) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct {
    std::string lit;
    int64_t want;
    // Checked separately because the cut value loses the sign: -1e-400 becomes 0 yet is negative,
    // while -0 and -0.0e5 are zero and are not. For a latency member the difference matters, as a
    // negative one is skipped and a zero one counts.
    bool negative;
  } cases[] = {
      {"0", 0, false},
      {"-0", 0, false},
      {"-0.0e5", 0, false},
      {"42", 42, false},
      {"-42.9", -42, true},
      {"12.999", 12, false},
      {"0.05e2", 5, false},
      {"1.5E3", 1500, false},
      {"15e-1", 1, false},
      {"1e-400", 0, false},
      {"-1e-400", 0, true},
      {"0e999999999999999", 0, false},
      {"9223372036854775807", kMax, false},
      {"9223372036854775808", kMax, false},
      {"-9223372036854775808", kMin, true},
      {"-9223372036854775809", kMin, true},
      {"1e19", kMax, false},
      {"9.223372036854775807e18", kMax, false},
      {"922337203685477580.79e1", kMax, false},
      {"1" + std::string(80, '0'), kMax, false},
      {"0." + std::string(80, '0') + "1e82", 10, false},
      {"123456789.123456789123456789123456789123456789123456789e9", 123456789123456789, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lit);
    EXPECT_EQ(JSONNumberTrunc(c.lit), c.want);
    EXPECT_EQ(JSONNumberNegative(c.lit), c.negative);
  }
}

// ---- Comparison with an independent decoding -------------------------------

// Generated JSON lines: the members of interest among others, with values of
// every kind, escapes, nesting, duplicates, white space and broken variants.
class JSONLineGen {
 public:
  explicit JSONLineGen(uint64_t seed) : rng(seed) {}

  // Puts white space that trimming should remove around an object, then damages two lines in
  // twelve on average: one by a stray piece at a random place, one by cutting it short. The object
  // has at least its two braces, so s is not empty and the remainders are defined.
  std::string line() {
    std::string s = pick({"", "", " ", "\t", "\xC2\xA0"});
    s += object(0);
    s += pick({"", "", " ", "\r"});
    switch (rng() % 12) {
      case 0: s.insert(rng() % s.size(), pick({"\xFF", "\"", ",", "\\", "\xC3", "}"})); break;
      case 1: s.resize(rng() % s.size()); break;
      default: break;
    }
    return s;
  }

 private:
  // Repeating an entry raises its share, so {"", "", " "} would give nothing two times in three.
  std::string pick(std::initializer_list<const char*> xs) {
    return *(xs.begin() + rng() % xs.size());
  }
  std::string ws() { return pick({"", "", "", " ", "\n", " \t"}); }

  // Drawn anew for each member, so one object can hold rivals for the same result, or the same
  // name twice. Level with a capital gets level texts as values too, so a disagreement with the
  // reference on letter case would show.
  std::string keyName() {
    return pick({"level",   "severity",    "lvl",         "log.level",
                 "log",     "status",      "status_code", "http.status_code",
                 "http",    "duration_ms", "latency_ms",  "elapsed_ms",
                 "took_ms", "duration",    "latency",     "msg",
                 "message", "error",       "err",         "ts",
                 "Level",   "caller",      "rows",        "amount",
                 "trace_id"});
  }

  std::string key(std::string k) {
    if (rng() % 10 == 0) {
      // One letter written as a \u escape.
      size_t i = rng() % k.size();
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(k[i]));
      k = k.substr(0, i) + buf + k.substr(i + 1);
    }
    return "\"" + k + "\"";
  }

  std::string text() {
    std::string s;
    size_t n = rng() % 5;
    for (size_t i = 0; i < n; ++i) {
      s += pick({"timeout",
                 "TIMEOUT",
                 "refused",
                 "panic",
                 "denied",
                 "failed",
                 "exception",
                 "unreachable",
                 "timeouts",
                 "ok",
                 "error",
                 "info",
                 "Jos\xC3\xA9",
                 "\\\"",
                 "\\n",
                 "\\u0074imeout",
                 "\\ud83d\\ude00",
                 "\\/",
                 "\xE2\x82\xAC",
                 "\\\\",
                 "503",
                 "x"});
      s += pick({" ", " ", "", ": ", "\\t", "-"});
    }
    return s;
  }

  // Forms that a status or latency reader has to tell apart: integers in and out of range,
  // negatives, fractions, exponents, values beyond int64, and negatives such as -0.5 that cut to
  // zero.
  std::string number() {
    switch (rng() % 9) {
      case 0: return std::to_string(rng() % 700);
      case 1: return std::to_string(100 + rng() % 500);
      case 2: return "-" + std::to_string(rng() % 600);
      case 3: return std::to_string(rng() % 5000) + "." + std::to_string(rng() % 1000);
      case 4:
        return std::to_string(rng() % 10) + "." + std::to_string(rng() % 10) + "e" +
               std::to_string(rng() % 4);
      case 5: return std::to_string(rng() % 100) + "E-" + std::to_string(rng() % 3);
      case 6: return std::to_string(rng());  // up to 2^64 - 1
      case 7: return "0";
      default: return "-0." + std::to_string(rng() % 100);
    }
  }

  // Holds built-in level words, some that become one through an alias, fatal, which is neither,
  // the empty text, and info with an escaped letter.
  std::string levelText() {
    return pick({"info", "INFO", "Warn", "warning", "error", "ERROR", "debug", "trace", "fatal",
                 "crit", "notice", "E", "", "in\\u0066o"});
  }
  std::string durationText() {
    return pick({"120ms", "1.5s", "2m3s", "300us", "0", "-5s", "soon", "1h", "3.25ms",
                 "9223372036854775807ns", "10"});
  }

  // Mostly a value of the kind the member takes, else any value.
  std::string valueFor(const std::string& k, int depth) {
    // Drawn before the name is looked at, so one member in three carries a value of any kind and
    // the step on to the next member name gets exercised.
    if (rng() % 3 == 0) return value(depth);
    if (k == "level" || k == "severity" || k == "lvl" || k == "log.level" || k == "Level") {
      return "\"" + levelText() + "\"";
    }
    if (k == "status" || k == "status_code" || k == "http.status_code") {
      return rng() % 2 ? std::to_string(rng() % 700) : "\"" + std::to_string(rng() % 700) + "\"";
    }
    if (k == "duration" || k == "latency") return "\"" + durationText() + "\"";
    if (k == "msg" || k == "message" || k == "error" || k == "err") return "\"" + text() + "\"";
    if (k == "log" || k == "http") {
      // The nested member gets a value fit for its own name; status stands in for status_code
      // because both are filled the same way. Depth grows at each step, and value stops nesting at
      // 3, so the recursion ends.
      return "{" + key(k == "log" ? "level" : "status_code") + ":" +
             valueFor(k == "log" ? "level" : "status", depth + 1) + "}";
    }
    if (k.ends_with("_ms")) return number();
    return value(depth);
  }

  // Any kind of value, with the share of each set by how many of the 14 numbers lead to it. From
  // depth 3 on, objects and arrays come out empty, which bounds the size of a line.
  std::string value(int depth) {
    switch (rng() % 14) {
      case 0:
      case 1: return "\"" + levelText() + "\"";
      case 2:
      case 3: return number();
      case 4: return "\"" + std::to_string(rng() % 700) + "\"";
      case 5: return "\"" + durationText() + "\"";
      case 6:
      case 7: return "\"" + text() + "\"";
      case 8: return pick({"true", "false", "null"});
      case 9:
      case 10: return depth < 3 ? object(depth + 1) : "{}";
      default: {
        if (depth >= 3) return "[]";
        std::string a = "[" + ws();
        size_t n = rng() % 3;
        for (size_t i = 0; i < n; ++i) a += (i ? "," + ws() : "") + value(depth + 1);
        return a + ws() + "]";
      }
    }
  }

  std::string object(int depth) {
    std::string o = "{" + ws();
    size_t n = rng() % (depth == 0 ? 9 : 3);
    for (size_t i = 0; i < n; ++i) {
      if (i) o += ws() + "," + ws();
      std::string k = keyName();
      o += key(k) + ws() + ":" + ws() + valueFor(k, depth);
    }
    return o + ws() + "}";
  }

  std::mt19937_64 rng;
};

TEST(RuleKeys, JSONLinesAgreeWithAnIndependentDecoding) {
  for (bool aliases : {false, true}) {
    SCOPED_TRACE(aliases ? "with aliases" : "without aliases");
    auto rules = rulesFrom(aliases ? R"({"json_lines": true,
      "level_aliases": {"crit": "ERROR", "Notice": "INFO", "E": "WARN", "warning": "DEBUG"}})"
                                   : R"({"json_lines": true})");
    // Gets the same aliases as the config above, entered by hand under lower-case words, so the
    // expected levels do not depend on the config code.
    reference::JSONLineClassifier ind;
    if (aliases) {
      ind.levels["crit"] = "ERROR";
      ind.levels["notice"] = "INFO";
      ind.levels["e"] = "WARN";
      ind.levels["warning"] = "DEBUG";
    }
    JSONLineGen gen(aliases ? 77 : 20261220);
    size_t mismatches = 0, asJSON = 0, withLevel = 0, withHTTP = 0, withMs = 0, withKW = 0;
    for (int i = 0; i < (aliases ? 50000 : 200000); ++i) {
      std::string line = gen.line();
      bool json = !nlohmann::json::parse(reference::trimSpace(line), nullptr, false).is_discarded();
      // The plain classifier knows no aliases: with them only JSON lines compare.
      if (aliases && !json) continue;
      reference::Parsed want = ind.classify(line);
      reference::Parsed got = parse(*rules, line);
      if (got != want && ++mismatches <= 10) {
        ADD_FAILURE() << "line " << line << "\n got  " << reference::Describe(got) << "\n want "
                      << reference::Describe(want);
      }
      asJSON += json;
      // Counted on the expected result, so the floors below speak of the generated lines, whatever
      // the code under test answers.
      withLevel += json && want.Level != "UNKNOWN";
      withHTTP += json && want.HTTPCode != 0;
      withMs += json && want.LatencyMs != 0;
      withKW += json && !want.ErrKW.empty();
    }
    EXPECT_EQ(mismatches, 0u);
    // The lines reach every member rule, and broken lines too.
    const size_t n = aliases ? 50000 : 200000;
    // n is the number generated, not compared. About two lines in twelve are damaged, so well over
    // half remain JSON. Without aliases more than one in twenty must also be broken, or the text
    // path would hardly be tested. With aliases broken lines were skipped before counting, so that
    // bound is not applied.
    EXPECT_GT(asJSON, n / 2);
    if (!aliases) {
      EXPECT_LT(asJSON, n * 19 / 20);
    }
    EXPECT_GT(withLevel, n / 10);
    EXPECT_GT(withHTTP, n / 20);
    EXPECT_GT(withMs, n / 20);
    EXPECT_GT(withKW, n / 20);
  }
}

TEST(RuleKeys, PlainLinesUnderJSONLinesAreTheBuiltInRules) {
  // The generated lines of the plain comparison, none of them a JSON object.
  auto rules = rulesFrom(R"({"json_lines": true})");
  std::mt19937_64 rng(7);
  std::vector<std::string> lines = corpus::RealisticLines(200000, 9);
  // Random bytes add what ordinary log lines seldom have: invalid UTF-8, control characters and
  // zero bytes. About half of them get braces, so that they look like JSON at both ends.
  for (int i = 0; i < 50000; ++i) {
    std::string s(rng() % 120, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    if (rng() % 2) s = "{" + s + "}";
    lines.push_back(s);
  }
  size_t mismatches = 0;
  for (const auto& line : lines) {
    reference::Parsed want = reference::ParseLine(line);
    reference::Parsed got = parse(*rules, line);
    if (got != want && ++mismatches <= 5) ADD_FAILURE() << line << ": " << reference::Describe(got);
  }
  EXPECT_EQ(mismatches, 0u);
}

// Plain lines under aliases, added keywords and the strict rule, against the
// plain four searches with the configured words written into their patterns.
reference::Parsed plainWithRules(std::string_view line) {
  // Word boundaries at both ends make the order of the alternatives harmless: on WARNING the
  // shorter WARN fails the second boundary and the longer word is tried.
  static const RE2 level(R"((?i)\b(INFO|WARN|WARNING|ERROR|DEBUG|TRACE|CRIT|NOTICE|E)\b)");
  // The strict rule as one pattern: HTTP is matched in capitals, status and code in any case, and
  // the blanks belong to the prefix. The group holds the three digits, and the last boundary
  // refuses 5030 and 201_.
  static const RE2 http(
      R"(\b(?:HTTP/\d\.\d"\s+|(?i:status)\s*[=:]\s*|(?i:code)\s*=\s*)([1-5]\d\d)\b)");
  static const RE2 kw(
      R"((?i)\b(timeout|panic|exception|failed|refused|unreachable|denied|circuit\s+open|abort|fatal)\b)");
  static const std::map<std::string, std::string> levels = {
      {"INFO", "INFO"},   {"WARN", "WARN"},   {"WARNING", "WARN"},
      {"ERROR", "ERROR"}, {"DEBUG", "DEBUG"}, {"TRACE", "TRACE"},
      {"CRIT", "ERROR"},  {"NOTICE", "INFO"}, {"E", "WARN"}};
  reference::Parsed out = reference::ParseLine(line);  // markers and latency as before
  if (!out.ok) return out;
  std::string trim = reference::trimSpace(line);
  re2::StringPiece text(trim), g[3];
  if (level.Match(text, 0, text.size(), RE2::UNANCHORED, g, 2)) {
    // at() throws for a missing key. It finds one here because none of these words has an s or a
    // k, the letters that RE2 also matches with U+017F and U+212A, so the upper-cased match is one
    // of the nine.
    out.Level = levels.at(reference::toUpper(std::string_view(g[1].data(), g[1].size())));
  }
  // Cleared first, or the number found by the default rule would remain when strict finds none:
  // rows=102 would keep 102.
  out.HTTPCode = 0;
  if (http.Match(text, 0, text.size(), RE2::UNANCHORED, g, 2)) {
    out.HTTPCode = reference::atoiSafe(std::string_view(g[1].data(), g[1].size()));
  }
  out.ErrKW.clear();
  size_t pos = 0;
  while (pos < text.size() && kw.Match(text, pos, text.size(), RE2::UNANCHORED, g, 2)) {
    std::string k = reference::toLower(std::string_view(g[1].data(), g[1].size()));
    if (k.starts_with("circuit")) k = "circuit open";
    out.ErrKW.insert(k);
    // Goes on right after the match. A match holds at least one word, so pos grows and the loop
    // ends.
    pos = static_cast<size_t>(g[0].data() + g[0].size() - text.data());
  }
  return out;
}

TEST(RuleKeys, PlainLinesUnderKeysAgreeWithPlainSearches) {
  auto rules = rulesFrom(R"({"level_aliases": {"CRIT": "ERROR", "NOTICE": "INFO", "E": "WARN"},
      "error_keywords_add": ["circuit open", "abort", "fatal"], "http_status_rule": "strict"})");
  std::mt19937_64 rng(99);
  // Whole words, near misses such as CRITICAL, aborted, xstatus= and 5030, and the halves of a
  // phrase and of a status pair, so that joining them at random makes both matches and things that
  // just fail to be one.
  static const char* const tokens[] = {
      "INFO",    "warn",      "ERROR",   "debug", "CRIT",     "crit",       "Notice",  "E",
      "e",       "CRITICAL",  "ERR",     "INF",   "circuit",  "open",       "Circuit", "OPEN",
      "\t",      "abort",     "aborted", "FATAL", "fatal:",   "timeout",    "refused", "status=",
      "status:", "Status = ", "code=",   "code:", "xstatus=", "HTTP/1.1\"", "503",     "200",
      "404",     "102",       "600",     "5030",  "took=5ms", "\xC2\xA0",   "\xFF",    "-",
      "=",       ":",         "x"};
  // One separator in six is empty and glues neighbours together: status= and 503 make a status,
  // open and abort make one longer word.
  static const char* const seps[] = {" ", " ", " ", "", "\t", "  "};
  std::vector<std::string> lines = corpus::RealisticLines(50000, 21);
  for (int i = 0; i < 150000; ++i) {
    std::string l;
    size_t n = rng() % 12 + 1;
    for (size_t k = 0; k < n; ++k) {
      l += tokens[rng() % std::size(tokens)];
      l += seps[rng() % std::size(seps)];
    }
    lines.push_back(l);
  }
  size_t mismatches = 0, aliased = 0, strict = 0, extra = 0;
  for (const auto& line : lines) {
    reference::Parsed want = plainWithRules(line);
    reference::Parsed got = parse(*rules, line);
    if (got != want && ++mismatches <= 10) {
      ADD_FAILURE() << line << "\n got  " << reference::Describe(got) << "\n want "
                    << reference::Describe(want);
    }
    aliased += want.Level != reference::ParseLine(line).Level;
    strict += want.HTTPCode != 0;
    extra += want.ErrKW.count("circuit open") + want.ErrKW.count("abort");
  }
  EXPECT_EQ(mismatches, 0u);
  // Guards against an empty success: if the generated lines stopped reaching one of the three
  // keys, a count of no mismatches would prove nothing about it.
  EXPECT_GT(aliased, 10000u);
  EXPECT_GT(strict, 10000u);
  EXPECT_GT(extra, 10000u);
}

// The rules are shared by four threads while each call of parse has its own record, so the results
// have to equal those computed before on one thread. A difference would point to something shared
// that changes during classification.
TEST(RuleKeys, SameResultsFromManyThreads) {
  auto rules = rulesFrom(R"({"json_lines": true, "level_aliases": {"crit": "ERROR"},
      "error_keywords_add": ["OOMKilled"], "http_status_rule": "strict"})");
  JSONLineGen gen(3);
  std::vector<std::string> lines = corpus::RealisticLines(5000, 3);
  for (int i = 0; i < 5000; ++i) lines.push_back(gen.line());
  std::vector<reference::Parsed> want;
  for (const auto& l : lines) want.push_back(parse(*rules, l));
  std::vector<size_t> bad(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < bad.size(); ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes its own element alone, and the sums are read after the joins, so no
      // lock is needed. Counting instead of asserting keeps the output to one message per thread.
      for (size_t i = 0; i < lines.size(); ++i) bad[t] += parse(*rules, lines[i]) != want[i];
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < bad.size(); ++t) EXPECT_EQ(bad[t], 0u) << "thread " << t;
}

// ---- The word scan against RE2 ---------------------------------------------

// One classification with everything it reports, the keywords in their order
// and every text by where it points, as ParseLine leaves them.
struct Exact {
  bool ok = false;
  std::string_view level;
  int64_t http = 0, ms = 0;
  bool hasMs = false;
  std::vector<std::string_view> kws;
  // Compares the pointers of the texts as well as their characters, so both sides have to be
  // computed from the same line object; texts taken from two copies of a line would differ. It
  // also tells a keyword found at one place in the line from the same word further on.
  bool operator==(const Exact& o) const {
    if (ok != o.ok || level != o.level || level.data() != o.level.data() || http != o.http ||
        ms != o.ms || hasMs != o.hasMs || kws.size() != o.kws.size()) {
      return false;
    }
    for (size_t i = 0; i < kws.size(); ++i) {
      if (kws[i] != o.kws[i] || kws[i].data() != o.kws[i].data()) return false;
    }
    return true;
  }
};

// Shows the texts but not where they point, so two results that differ in a pointer alone print
// alike.
std::string describe(const Exact& e) {
  std::string s = std::string(e.ok ? "ok " : "blank ") + std::string(e.level) + " " +
                  std::to_string(e.http) + " " + std::to_string(e.ms) + (e.hasMs ? "ms" : "") +
                  " [";
  for (std::string_view k : e.kws) s += std::string(k) + "@" + std::to_string(k.size()) + " ";
  return s + "]";
}

// Runs f on a busy line and then on the real one with the same record, and copies the fields out.
// Exact owns none of its text, so whatever the views point into has to outlive it.
template <typename F>
Exact classifyWith(F f, const LineRules& rules, std::string_view line) {
  ParsedLine p;
  // A reused record, as the classifying threads keep one.
  (void)f("ERROR 503 took=5ms timeout panic CRIT circuit open", rules, p);
  Exact e;
  e.ok = f(line, rules, p);
  e.level = p.Level;
  e.http = p.HTTPCode;
  e.ms = p.LatencyMs;
  e.hasMs = p.HasLatency;
  e.kws = p.ErrKW;
  return e;
}

Exact byScan(const LineRules& rules, std::string_view line) {
  return classifyWith(
      [](std::string_view s, const LineRules& r, ParsedLine& p) { return ParseLine(s, r, p); },
      rules, line);
}

// The same classification done by patterns, which serves as the answer to hold ParseLine against.
Exact byPatterns(const LineRules& rules, std::string_view line) {
  return classifyWith([](std::string_view s, const LineRules& r,
                         ParsedLine& p) { return detail::ParseLineByPatterns(s, r, p); },
                      rules, line);
}

TEST(RuleKeys, WordScanCorners) {
  // Chosen to collide: circuit is a keyword and the start of a phrase, timeout exceeded starts
  // with a built-in word, and code is a level alias as well as a status name.
  const std::string withWords = R"({"error_keywords_add": ["circuit open", "circuit",
      "timeout exceeded", "connection reset by peer", "OOMKilled"],
      "level_aliases": {"warning": "ERROR", "CRIT": "ERROR", "code": "DEBUG"},
      "http_status_rule": "strict"})";
  // In "code=503 WARN" the word code is leftmost and gives DEBUG, and the same word introduces the
  // status 503. In the line that starts with xHTTP, the x spoils the version, code: has the wrong
  // sign, 5030 has a digit too many, and status=201 is the first that fits. In "code = 201_
  // code=302" the underscore makes 201_ one word, so the search goes on.
  const std::vector<Case> cases = {
      // A built-in keyword beats an own phrase that starts with it.
      {"timeout exceeded", "UNKNOWN", 0, 0, {"timeout"}},
      // The longest own keyword that matches where it starts; a phrase cut
      // short falls back to a shorter one.
      {"circuit open", "UNKNOWN", 0, 0, {"circuit open"}},
      {"circuit opened", "UNKNOWN", 0, 0, {"circuit"}},
      {"circuit open_1 circuit", "UNKNOWN", 0, 0, {"circuit"}},
      {"circuit2 open xcircuit open", "UNKNOWN", 0, 0, {}},
      {"Circuit\t\f\r OPEN", "UNKNOWN", 0, 0, {"circuit open"}},
      // \s has no vertical tab; a non-ASCII byte ends a word.
      {"circuit\vopen", "UNKNOWN", 0, 0, {"circuit"}},
      {"circuit open\xC3\xA9t\xC3\xA9", "UNKNOWN", 0, 0, {"circuit open"}},
      {"connection reset by", "UNKNOWN", 0, 0, {}},
      {"connection  reset\tby peer: OOMKILLED",
       "UNKNOWN",
       0,
       0,
       {"connection reset by peer", "oomkilled"}},
      // No own keyword: the built-in ones as the built-in scan found them.
      {"panic: connection refused", "UNKNOWN", 0, 0, {"panic", "refused"}},
      // Levels: an alias overrides a built-in word; with an alias word in the
      // line the first level word decides, else the built-in rule, markers too.
      {"WARNING disk", "ERROR", 0, 0, {}},
      {"warn then CRIT", "WARN", 0, 0, {}},
      {"x INF y CRIT", "ERROR", 0, 0, {}},
      {"x INF y", "INFO", 0, 0, {}},
      {"DEBUG x WRN", "DEBUG", 0, 0, {}},
      {"CRITICAL x ERR y", "ERROR", 0, 0, {}},
      // The strict status, next to an alias of one of its names.
      {"code=503 WARN", "DEBUG", 503, 0, {}},
      {"Status :\t404", "UNKNOWN", 404, 0, {}},
      {"GET / HTTP/1.1\"  \t200 x", "UNKNOWN", 200, 0, {}},
      {"GET / http/1.1\" 200", "UNKNOWN", 0, 0, {}},
      {"GET / HTTP/1.1\"200", "UNKNOWN", 0, 0, {}},
      {"xHTTP/1.1\" 200 code:503 status=5030 status=201", "DEBUG", 201, 0, {}},
      {"code = 201_ code=302", "DEBUG", 302, 0, {}},
      // A folded letter: RE2 reads the line, long s and all.
      {"timeout exceeded refu\u017Fed circuit open",
       "UNKNOWN",
       0,
       0,
       {"timeout", "refu\u017Fed", "circuit open"}},
      {"\xE2\x84\xAA CRIT code=404", "ERROR", 404, 0, {}},
  };
  checkCases(withWords, cases);
  const std::string replaced =
      R"({"error_keywords": ["refused", "open", "circuit open", "a b", "deadlock"]})";
  // In "circuit  open open" the phrase uses up the first open and the second is found on its own.
  // timeout does not count because this list replaces the built-in words, while refused is listed
  // again.
  const std::vector<Case> replacedCases = {
      {"circuit open", "UNKNOWN", 0, 0, {"circuit open"}},
      {"open circuit", "UNKNOWN", 0, 0, {"open"}},
      {"circuit  open open", "UNKNOWN", 0, 0, {"circuit open", "open"}},
      {"A\tB a  b", "UNKNOWN", 0, 0, {"a b"}},
      {"refused timeout deadlock", "UNKNOWN", 0, 0, {"refused", "deadlock"}},
      {"refused timeout", "UNKNOWN", 0, 0, {"refused"}},
  };
  checkCases(replaced, replacedCases);
  // RE2 agrees with each of them, down to where each text points.
  for (const auto& [config, list] :
       {std::pair{withWords, cases}, std::pair{replaced, replacedCases}}) {
    auto rules = rulesFrom(config);
    for (const Case& c : list) {
      // The text form gives a readable message; the comparison after it adds the pointers, which
      // the text leaves out.
      EXPECT_EQ(describe(byScan(*rules, c.line)), describe(byPatterns(*rules, c.line))) << c.line;
      EXPECT_TRUE(byScan(*rules, c.line) == byPatterns(*rules, c.line)) << c.line;
    }
  }
}

// Lines made of the rules' words in any letter case, cut short, glued to
// digits, underscores and non-ASCII letters, between runs of every kind of
// white space, with a folded letter now and then.
class RuleWordLineGen {
 public:
  explicit RuleWordLineGen(uint64_t seed) : rng(seed) {}

  // Joins up to 14 words with random separators. About one word in three gets letters flipped in
  // case, and one in twelve is cut to a shorter start of itself, which can also split a multi-byte
  // character. One line in forty gets a long s or a Kelvin sign at a random byte.
  std::string line() {
    std::string l = pick(kLeads);
    size_t n = rng() % 14 + 1;
    for (size_t i = 0; i < n; ++i) {
      std::string w = pick(kWords);
      if (rng() % 3 == 0) {
        for (char& c : w) {
          // Bit 0x20 is the difference between the two cases of an ASCII letter. The cast matters
          // because isalpha is undefined for most negative values, which bytes above 0x7F have
          // where char is signed.
          if (std::isalpha(static_cast<unsigned char>(c)) && rng() % 2) c ^= 0x20;
        }
      }
      if (rng() % 12 == 0 && w.size() > 1) w.resize(1 + rng() % (w.size() - 1));
      l += w;
      l += pick(kSeps);
    }
    if (rng() % 40 == 0) l.insert(rng() % (l.size() + 1), rng() % 2 ? "\xC5\xBF" : "\xE2\x84\xAA");
    return l;
  }

 private:
  static constexpr const char* kLeads[] = {"", "", "", " ", "\t", "12:00:01 ", "\xC2\xA0"};
  // Holds words of the configs used below together with their beginnings and longer or glued
  // forms, so one table serves the whole loop and a config also meets words that mean something to
  // another one.
  static constexpr const char* kWords[] = {"circuit",
                                           "open",
                                           "circuit open",
                                           "circuit  opened",
                                           "circuit\topen",
                                           "circuit\vopen",
                                           "timeout",
                                           "timeout exceeded",
                                           "exceeded",
                                           "connection",
                                           "connection reset",
                                           "connection reset by",
                                           "connection reset by peer",
                                           "peer",
                                           "OOMKilled",
                                           "oomkilled",
                                           "refused",
                                           "panic",
                                           "denied",
                                           "failed",
                                           "failed over",
                                           "over",
                                           "a b",
                                           "a",
                                           "b",
                                           "deadlock",
                                           "CRIT",
                                           "crit",
                                           "Notice",
                                           "E",
                                           "e",
                                           "warning",
                                           "WARN",
                                           "info",
                                           "ERROR",
                                           "debug",
                                           "trace",
                                           "ERR",
                                           "WRN",
                                           "INF",
                                           "code",
                                           "status",
                                           "HTTP",
                                           "http",
                                           "HTTP/1.1\"",
                                           "HTTP/1.0\" 404",
                                           "status=",
                                           "Status :",
                                           "code =",
                                           "code:",
                                           "status=503",
                                           "code=201",
                                           "503",
                                           "200",
                                           "5030",
                                           "600",
                                           "took=5ms",
                                           "latency = 12 ms",
                                           "rows=102",
                                           "x",
                                           "-",
                                           "\xC3\xA9",
                                           "\xC3\xA9t\xC3\xA9",
                                           "caf\xC3\xA9",
                                           "_",
                                           "1",
                                           "2open",
                                           "open_",
                                           "\xFF",
                                           // Two literals so that \xBF does not take the
                                           // "ed"; the parentheses tell clang so.
                                           ("refu\xC5\xBF"
                                            "ed")};
  // The separators "_", "1" and the empty one can join words into one, while the vertical tab and
  // the no-break space end a word without counting as white space inside a phrase.
  static constexpr const char* kSeps[] = {" ",  " ",  " ",  "",         "  ",       "\t", "\f",
                                          "\v", "\r", "\n", " \t ",     "_",        "1",  ":",
                                          "=",  "-",  ",",  "\xC2\xA0", "\xC3\xA9", "\""};

  template <size_t N>
  std::string pick(const char* const (&xs)[N]) {
    return xs[rng() % N];
  }

  std::mt19937_64 rng;
};

TEST(RuleKeys, WordScanAgreesWithRE2) {
  // The mix covers added and replaced keywords, phrases that share a start, a phrase whose parts
  // are keywords too, aliases that override a built-in level or reuse a status name, both status
  // rules, and JSON lines on and off.
  const char* const configs[] = {
      R"({"level_aliases": {"CRIT": "ERROR", "NOTICE": "INFO", "E": "WARN", "warning": "DEBUG",
          "code": "TRACE", "open": "UNKNOWN"},
          "error_keywords_add": ["circuit open", "circuit", "OOMKilled", "timeout exceeded",
          "connection reset by peer", "connection reset", "failed over"],
          "http_status_rule": "strict"})",
      R"({"error_keywords": ["refused", "open", "circuit open", "a b", "deadlock", "b"]})",
      R"({"level_aliases": {"crit": "ERROR", "info": "WARN", "status": "ERROR"},
          "http_status_rule": "strict"})",
      R"({"error_keywords_add": ["peer", "a", "exceeded", "reset by peer"]})",
      R"({"json_lines": true, "level_aliases": {"Notice": "INFO", "e": "ERROR"},
          "error_keywords": ["timeout", "circuit open", "circuit", "OOMKilled", "denied"],
          "http_status_rule": "strict"})",
      R"({"json_lines": true, "error_keywords": ["timeout", "denied", "refused"]})",
  };
  size_t config = 0;
  for (const char* text : configs) {
    SCOPED_TRACE(text);
    auto rules = rulesFrom(text);
    ASSERT_TRUE(rules);
    // Seeds depend on the config, so each one gets lines of its own and a failure repeats with the
    // same lines.
    RuleWordLineGen gen(1000 + config);
    JSONLineGen json(2000 + config);
    std::vector<std::string> lines = corpus::RealisticLines(10000, 40 + config);
    for (int i = 0; i < 40000; ++i) lines.push_back(gen.line());
    if (rules->JSONLines()) {
      for (int i = 0; i < 10000; ++i) lines.push_back(json.line());
    }
    ++config;
    size_t mismatches = 0, leveled = 0, statuses = 0, keyworded = 0;
    for (const auto& line : lines) {
      // want and got come from the same string, which the comparison of pointers in Exact
      // requires.
      Exact want = byPatterns(*rules, line);
      Exact got = byScan(*rules, line);
      if (!(got == want) && ++mismatches <= 10) {
        ADD_FAILURE() << ::testing::PrintToString(line) << "\n got  " << describe(got) << "\n want "
                      << describe(want);
      }
      leveled += want.level != "UNKNOWN";
      statuses += want.http != 0;
      keyworded += !want.kws.empty();
    }
    EXPECT_EQ(mismatches, 0u);
    // The lines reach every search.
    EXPECT_GT(leveled, lines.size() / 4);
    EXPECT_GT(keyworded, lines.size() / 10);
    // A strict status needs its prefix and is rarer in random words than a level or a keyword,
    // hence the lower floor: 1000 lines of 50000.
    if (rules->StrictHTTP()) {
      EXPECT_GT(statuses, lines.size() / 50);
    }
  }
}

}  // namespace
}  // namespace quellan
