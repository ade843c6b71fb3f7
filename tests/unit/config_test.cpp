#include "config/config.h"
#include "config/command_line.h"
#include "config/decoder.h"
#include "config/paths.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>

#include "test_util.h"

namespace quellan {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(CommandLine, OptionSyntax) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    CommandLine want;
    std::string error;
  } cases[] = {
      {{}, ParseOutcome::kOk, {}, ""},
      {{"-logs", "a.log"}, ParseOutcome::kOk, {"", "a.log", "", ""}, ""},
      {{"--logs", "a.log"}, ParseOutcome::kOk, {"", "a.log", "", ""}, ""},
      {{"-logs=a.log"}, ParseOutcome::kOk, {"", "a.log", "", ""}, ""},
      {{"--endpoint=http://x/y=z"}, ParseOutcome::kOk, {"", "", "http://x/y=z", ""}, ""},
      {{"-logs", "-weird.log"}, ParseOutcome::kOk, {"", "-weird.log", "", ""}, ""},
      {{"-logs="}, ParseOutcome::kOk, {"", "", "", ""}, ""},
      {{"-logs", "a", "-logs", "b"}, ParseOutcome::kOk, {"", "b", "", ""}, ""},
      {{"-config", "c.json", "-addr", ":9"}, ParseOutcome::kOk, {"c.json", "", "", ":9"}, ""},
      // Parsing stops at the first non-option, at a lone dash and after "--".
      {{"x", "-logs", "a"}, ParseOutcome::kOk, {}, ""},
      {{"-logs", "a", "rest", "-bogus"}, ParseOutcome::kOk, {"", "a", "", ""}, ""},
      {{"-", "-logs", "a"}, ParseOutcome::kOk, {}, ""},
      {{"--", "-logs", "a"}, ParseOutcome::kOk, {}, ""},
      {{"-logs", "a", "--", "-bogus"}, ParseOutcome::kOk, {"", "a", "", ""}, ""},
      {{"-h"}, ParseOutcome::kHelp, {}, ""},
      {{"--help"}, ParseOutcome::kHelp, {}, ""},
      {{"-logs", "a", "-help"}, ParseOutcome::kHelp, {}, ""},
      {{"-bogus"}, ParseOutcome::kError, {}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, ParseOutcome::kError, {}, "flag provided but not defined: -bogus"},
      {{"-logs"}, ParseOutcome::kError, {}, "flag needs an argument: -logs"},
      {{"---logs", "a"}, ParseOutcome::kError, {}, "bad flag syntax: ---logs"},
      {{"-=a"}, ParseOutcome::kError, {}, "bad flag syntax: -=a"},
      {{"-logs", "\xff\xfe.log"}, ParseOutcome::kOk, {"", "\xff\xfe.log", "", ""}, ""},
      // -version takes no value argument; the other options are still parsed around it.
      {{"-version"}, ParseOutcome::kVersion, {}, ""},
      {{"--version", "-logs", "a"}, ParseOutcome::kVersion, {"", "a", "", ""}, ""},
      {{"-version=true"}, ParseOutcome::kVersion, {}, ""},
      {{"-version=false", "-logs", "a"}, ParseOutcome::kOk, {"", "a", "", ""}, ""},
      {{"-version", "false"}, ParseOutcome::kVersion, {}, ""},  // "false" ends the options
      {{"-version=yes"},
       ParseOutcome::kError,
       {},
       "invalid boolean value \"yes\" for -version: parse error"},
      {{"-version", "-bogus"}, ParseOutcome::kError, {}, "flag provided but not defined: -bogus"},
      {{"-version", "-h"}, ParseOutcome::kHelp, {}, ""},
      {{"-versions"}, ParseOutcome::kError, {}, "flag provided but not defined: -versions"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    ParseResult r = parseCommandLine(c.args);
    EXPECT_EQ(r.Outcome, c.outcome);
    EXPECT_EQ(r.Error, c.error);
    if (c.outcome == ParseOutcome::kOk || c.outcome == ParseOutcome::kVersion) {
      EXPECT_EQ(r.Values.ConfigPath, c.want.ConfigPath);
      EXPECT_EQ(r.Values.Logs, c.want.Logs);
      EXPECT_EQ(r.Values.Endpoint, c.want.Endpoint);
      EXPECT_EQ(r.Values.Addr, c.want.Addr);
    }
  }
}

TEST(CommandLine, UsageListingLayout) {
  EXPECT_EQ(usageText("./quellan"),
            "Usage of ./quellan:\n"
            "  -addr string\n"
            "    \tdashboard address (override config.dashboard_addr)\n"
            "  -check\n"
            "    \tcheck the configuration, print it and its problems, and exit\n"
            "  -config string\n"
            "    \tpath to JSON config file (optional)\n"
            "  -endpoint string\n"
            "    \tmetrics endpoint (override config.endpoint)\n"
            "  -logs string\n"
            "    \tcomma-separated log paths (override config.logs)\n"
            "  -version\n"
            "    \tprint the version and exit\n");
}

TEST(DecodeConfig, Rules) {
  Config d = defaultConfig();
  struct Case {
    std::string name, text;
    bool ok;
    std::function<void(Config&)> edit;  // how the result differs from the defaults
  } cases[] = {
      {"empty object", "{}", true, nullptr},
      {"only null", "null", true, nullptr},
      {"null with blanks", " \n null \t", true, nullptr},
      {"logs and retry_max", R"({"logs": ["./a.log"], "retry_max": 0})", true,
       [](Config& c) {
         c.Logs = {"./a.log"};
         c.RetryMax = 0;
       }},
      {"every field",
       R"({"logs":["a","b"],"endpoint":"http://e/","dashboard_addr":"127.0.0.1:1","start_at_end":false,
           "poll_interval_ms":1,"line_queue_size":2,"batch_interval_sec":3,"batch_queue_size":4,
           "http_timeout_ms":5,"retry_max":6,"retry_base_ms":7,"retry_max_ms":8})",
       true,
       [](Config& c) {
         c.Logs = {"a", "b"};
         c.Endpoint = "http://e/";
         c.DashboardAddr = "127.0.0.1:1";
         c.StartAtEnd = false;
         c.PollIntervalMs = 1;
         c.LineQueueSize = 2;
         c.BatchIntervalSec = 3;
         c.BatchQueueSize = 4;
         c.HTTPTimeoutMs = 5;
         c.RetryMax = 6;
         c.RetryBaseMs = 7;
         c.RetryMaxMs = 8;
       }},
      {"keys ignore case", R"({"RETRY_MAX": 1, "Start_At_End": false})", true,
       [](Config& c) {
         c.RetryMax = 1;
         c.StartAtEnd = false;
       }},
      {"escaped key", R"({"retry\u005fmax": 9})", true, [](Config& c) { c.RetryMax = 9; }},
      {"file_metrics on", R"({"file_metrics": true})", true,
       [](Config& c) { c.FileMetrics = true; }},
      {"file_metrics off", R"({"file_metrics": false})", true, nullptr},
      {"file_metrics not a bool", R"({"file_metrics": 1})", false, nullptr},
      {"last occurrence wins", R"({"retry_max": 1, "Retry_Max": 2})", true,
       [](Config& c) { c.RetryMax = 2; }},
      {"unknown keys ignored, nested values skipped",
       R"({"nope": {"retry_max": 1, "x": [1, {"logs": []}]}, "extra": [true]})", true, nullptr},
      {"logs kept verbatim", R"({"logs": [" a ", "", "a", "a"]})", true,
       [](Config& c) {
         c.Logs = {" a ", "", "a", "a"};
       }},
      {"null leaves fields", R"({"endpoint": null, "retry_max": null, "start_at_end": null})", true,
       nullptr},
      {"null empties logs", R"({"logs": ["a"], "logs": null})", true,
       [](Config& c) { c.Logs = {}; }},
      {"negative and zero kept as loaded", R"({"line_queue_size": -3, "batch_interval_sec": 0})",
       true,
       [](Config& c) {
         c.LineQueueSize = -3;
         c.BatchIntervalSec = 0;
       }},
      {"int64 bounds",
       R"({"retry_max": 9223372036854775807, "retry_base_ms": -9223372036854775808})", true,
       [](Config& c) {
         c.RetryMax = std::numeric_limits<int64_t>::max();
         c.RetryBaseMs = std::numeric_limits<int64_t>::min();
       }},
      {"invalid UTF-8 inside a string is replaced", "{\"endpoint\": \"http://h/\xff\"}", true,
       [](Config& c) { c.Endpoint = "http://h/\xEF\xBF\xBD"; }},
      {"state file and pause",
       R"({"state_file": "/var/lib/q/state.json", "backpressure": "pause"})", true,
       [](Config& c) {
         c.StateFile = "/var/lib/q/state.json";
         c.Backpressure = "pause";
       }},
      {"backpressure drop", R"({"Backpressure": "drop"})", true, nullptr},
      {"backpressure of another value", R"({"backpressure": "block"})", false, nullptr},
      {"backpressure in capitals", R"({"backpressure": "PAUSE"})", false, nullptr},
      {"backpressure empty", R"({"backpressure": ""})", false, nullptr},
      {"number for backpressure", R"({"backpressure": 1})", false, nullptr},
      {"bool for state file", R"({"state_file": true})", false, nullptr},
      {"empty text", "", false, nullptr},
      {"only blanks", "  \n", false, nullptr},
      {"malformed", "{\"logs\": [}", false, nullptr},
      {"trailing text", "{} x", false, nullptr},
      {"two documents", "{} {}", false, nullptr},
      {"top-level array", "[]", false, nullptr},
      {"top-level string", "\"x\"", false, nullptr},
      {"top-level number", "5", false, nullptr},
      {"string for integer", R"({"poll_interval_ms": "250"})", false, nullptr},
      {"fraction for integer", R"({"poll_interval_ms": 250.5})", false, nullptr},
      {"whole fraction for integer", R"({"poll_interval_ms": 250.0})", false, nullptr},
      {"exponent for integer", R"({"poll_interval_ms": 1e3})", false, nullptr},
      {"above int64", R"({"retry_max": 9223372036854775808})", false, nullptr},
      {"below int64", R"({"retry_max": -9223372036854775809})", false, nullptr},
      {"bool for integer", R"({"retry_max": true})", false, nullptr},
      {"number for bool", R"({"start_at_end": 1})", false, nullptr},
      {"string for bool", R"({"start_at_end": "true"})", false, nullptr},
      {"number for string", R"({"endpoint": 5})", false, nullptr},
      {"string for logs", R"({"logs": "a.log"})", false, nullptr},
      {"number in logs", R"({"logs": ["a", 1]})", false, nullptr},
      {"object for string", R"({"dashboard_addr": {}})", false, nullptr},
      {"binary garbage", std::string("\x00\x01\xff{", 4), false, nullptr},
      {"deep nesting", std::string(100000, '['), false, nullptr},
      {"deep nesting under an unknown key",
       "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config got = defaultConfig();
    Status st = decodeConfig(c.text, got);
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    if (c.ok) {
      Config want = d;
      if (c.edit) c.edit(want);
      EXPECT_EQ(got, want);
    } else {
      EXPECT_FALSE(st.message().empty());
    }
  }
}

// Entries of "logs" as objects with labels, mixed with plain strings: the
// entries and labels loaded, or the error that names the entry and the label.
TEST(DecodeConfig, LabelledEntries) {
  using L = EntryLabels;
  auto many = [](size_t n) {
    std::string t = R"({"logs": [)";
    for (size_t i = 0; i < n; ++i) {
      if (i) t += ",";
      t += R"({"path": "/l/)" + std::to_string(i) + R"(", "labels": {"service": "s)" +
           std::to_string(i) + R"("}})";
    }
    return t + "]}";
  };
  auto labels = [](size_t n) {
    std::string t = R"({"logs": [{"path": "/a", "labels": {)";
    for (size_t i = 0; i < n; ++i) t += (i ? "," : "") + std::string("\"l") + std::to_string(i) + "\": \"v\"";
    return t + "}}]}";
  };
  struct Case {
    std::string name, text;
    std::vector<std::string> logs;
    std::vector<L> labels;  // the loaded LogLabels
    std::string error;      // empty: loads; else a part of the message
  } cases[] = {
      {"strings only leave no labels", R"({"logs": ["/a", "/b"]})", {"/a", "/b"}, {}, ""},
      {"an object with a path alone is a plain entry", R"({"logs": [{"path": "/a"}, "/b"]})",
       {"/a", "/b"}, {}, ""},
      {"objects and strings mixed",
       R"({"logs": ["/var/log/x.log", {"path": "/var/log/nginx/*.log", "labels": {"team": "edge", "service": "nginx"}}, {"labels": {"service": "api"}, "path": "/srv/api.log"}]})",
       {"/var/log/x.log", "/var/log/nginx/*.log", "/srv/api.log"},
       {{}, {{"service", "nginx"}, {"team", "edge"}}, {{"service", "api"}}}, ""},
      {"empty labels and null labels are none",
       R"({"logs": [{"path": "/a", "labels": {}}, {"path": "/b", "labels": null}, {"path": "/c", "labels": {"s": "x"}}]})",
       {"/a", "/b", "/c"}, {{}, {}, {{"s", "x"}}}, ""},
      {"the same path twice keeps both entries",
       R"({"logs": [{"path": "/a", "labels": {"s": "1"}}, {"path": "/a", "labels": {"s": "2"}}]})",
       {"/a", "/a"}, {{{"s", "1"}}, {{"s", "2"}}}, ""},
      {"a later logs replaces labels too",
       R"({"logs": [{"path": "/a", "labels": {"s": "1"}}], "logs": ["/b"]})", {"/b"}, {}, ""},
      {"null empties labelled logs", R"({"logs": [{"path": "/a", "labels": {"s": "1"}}], "logs": null})",
       {}, {}, ""},
      {"UTF-8 values and 256 bytes", "{\"logs\": [{\"path\": \"/a\", \"labels\": {\"svc\": \"caf\xC3\xA9\", \"long\": \"" + std::string(256, 'x') + "\"}}]}",
       {"/a"}, {{{"long", std::string(256, 'x')}, {"svc", "caf\xC3\xA9"}}}, ""},
      {"16 labels", labels(16), {"/a"}, {}, "-"},
      {"256 sources", many(256), {}, {}, "-"},
      {"no path", R"({"logs": [{"labels": {"s": "1"}}]})", {}, {}, "logs entry 1: no \"path\""},
      {"null path", R"({"logs": [{"path": null}]})", {}, {}, "logs entry 1: expected a string for \"path\""},
      {"number path", R"({"logs": ["/a", {"path": 5}]})", {}, {}, "logs entry 2: expected a string for \"path\""},
      {"unknown member", R"({"logs": [{"path": "/a", "label": {}}]})", {}, {},
       "logs entry 1 (\"/a\"): unknown member \"label\""},
      {"labels not an object", R"({"logs": [{"path": "/a", "labels": ["s"]}]})", {}, {},
       "logs entry 1 (\"/a\"): expected a string for \"labels\""},
      {"label value not a string", R"({"logs": [{"path": "/a", "labels": {"s": 1}}]})", {}, {},
       "logs entry 1 (\"/a\"): expected a string for \"labels\""},
      {"label value an object", R"({"logs": [{"path": "/a", "labels": {"s": {}}}]})", {}, {},
       "logs entry 1 (\"/a\"): expected a string for \"labels\""},
      {"name with a dash", R"({"logs": [{"path": "/a", "labels": {"my-svc": "x"}}]})", {}, {},
       "logs entry 1 (\"/a\"): label \"my-svc\": the name may hold only letters, digits and '_'"},
      {"name starting with a digit", R"({"logs": [{"path": "/a", "labels": {"1s": "x"}}]})", {}, {},
       "label \"1s\": the name must start with a letter or '_'"},
      {"empty name", R"({"logs": [{"path": "/a", "labels": {"": "x"}}]})", {}, {},
       "label \"\": the name is empty"},
      {"double underscore", R"({"logs": [{"path": "/a", "labels": {"__name__": "x"}}]})", {}, {},
       "label \"__name__\": the name must not start with \"__\""},
      {"non-ASCII name", "{\"logs\": [{\"path\": \"/a\", \"labels\": {\"caf\xC3\xA9\": \"x\"}}]}", {}, {},
       "the name may hold only letters, digits and '_'"},
      {"reserved level", R"({"logs": [{"path": "/a", "labels": {"level": "x"}}]})", {}, {},
       "label \"level\": the name is set by the agent itself"},
      {"reserved class", R"({"logs": [{"path": "/a", "labels": {"class": "x"}}]})", {}, {}, "label \"class\": the name is set"},
      {"reserved keyword", R"({"logs": [{"path": "/a", "labels": {"keyword": "x"}}]})", {}, {}, "label \"keyword\": the name is set"},
      {"reserved le", R"({"logs": [{"path": "/a", "labels": {"le": "x"}}]})", {}, {}, "label \"le\": the name is set"},
      {"reserved result", R"({"logs": [{"path": "/a", "labels": {"result": "x"}}]})", {}, {}, "label \"result\": the name is set"},
      {"reserved state", R"({"logs": [{"path": "/a", "labels": {"state": "x"}}]})", {}, {}, "label \"state\": the name is set"},
      {"reserved path", R"({"logs": [{"path": "/a", "labels": {"path": "x"}}]})", {}, {}, "label \"path\": the name is set"},
      {"a name given twice", R"({"logs": [{"path": "/a", "labels": {"s": "x", "s": "y"}}]})", {}, {},
       "label \"s\" given twice"},
      {"empty value", R"({"logs": [{"path": "/a", "labels": {"s": ""}}]})", {}, {},
       "label \"s\": the value is empty"},
      {"value of 257 bytes", "{\"logs\": [{\"path\": \"/a\", \"labels\": {\"s\": \"" + std::string(257, 'x') + "\"}}]}",
       {}, {}, "label \"s\": the value is longer than 256 bytes"},
      {"value not UTF-8", "{\"logs\": [{\"path\": \"/a\", \"labels\": {\"s\": \"\xff\"}}]}", {}, {},
       "label \"s\": the value is not valid UTF-8"},
      {"path not UTF-8", "{\"logs\": [{\"path\": \"/\xff\"}]}", {}, {}, "is not valid UTF-8"},
      {"17 labels", labels(17), {}, {}, "logs entry 1 (\"/a\"): label \"l16\": more than 16 labels"},
      {"257 sources", many(257), {}, {}, "logs entry 257 (\"/l/256\"): more than 256 sources"},
      {"an object in exclude", R"({"exclude": [{"path": "/a"}]})", {}, {}, "expected a string in \"exclude\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config got = defaultConfig();
    Status st = decodeConfig(c.text, got);
    if (c.error == "-") {  // only its being accepted matters
      EXPECT_TRUE(st.ok()) << st.message();
      continue;
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(got.Logs, c.logs);
    EXPECT_EQ(got.LogLabels, c.labels);
  }
}

// The sources of a configuration: one per distinct label set, whatever the
// order of the labels, the unlabelled one first; -logs takes plain paths.
TEST(SourceTable, DistinctLabelSets) {
  Config c = defaultConfig();
  ASSERT_TRUE(decodeConfig(R"({"logs": [
      {"path": "/n/*.log", "labels": {"service": "nginx", "team": "edge"}},
      "/plain.log",
      {"path": "/api.log", "labels": {"service": "api"}},
      {"path": "/n/old.log", "labels": {"team": "edge", "service": "nginx"}}]})",
                           c).ok());
  const SourceTable t = sourceTable(c);
  ASSERT_EQ(t.Sources.size(), 3u);
  EXPECT_TRUE(t.Sources[0].empty());
  EXPECT_EQ(t.Sources[1], (EntryLabels{{"service", "nginx"}, {"team", "edge"}}));
  EXPECT_EQ(t.Sources[2], (EntryLabels{{"service", "api"}}));
  EXPECT_EQ(t.EntrySource, (std::vector<uint16_t>{1, 0, 2, 1}));
  EXPECT_TRUE(t.Labelled());

  CommandLine cl;
  cl.Logs = "/x.log,/y.log";
  applyOverrides(c, cl);
  EXPECT_TRUE(c.LogLabels.empty());
  EXPECT_FALSE(sourceTable(c).Labelled());
  EXPECT_TRUE(sourceTable(c).EntrySource.empty());
}

// A decode error names the place and the reason, never the text it was
// reading: that text may be the password of an endpoint.
TEST(DecodeConfig, ErrorsDoNotEchoTheText) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"control character in a password", "{\"endpoint\": \"http://u:hunter2\t@h/\"}",
       "1:31: invalid string: control character U+0009 (HT) must be escaped to "
       "\\u0009 or \\t"},
      {"line feed after a password", "{\"endpoint\": \"http://u:hunter2\n@h/\"}",
       "1:31: invalid string: control character U+000A (LF) must be escaped to "
       "\\u000A or \\n"},
      {"bad escape after a password", "{\"endpoint\": \"http://u:hunter2\\q@h/\"}",
       "1:32: invalid string: forbidden character after backslash"},
      {"unterminated password", "{\"endpoint\": \"http://u:hunter2",
       "1:31: invalid string: missing closing quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config got = defaultConfig();
    Status st = decodeConfig(c.text, got);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.want);
    EXPECT_EQ(st.message().find("hunter2"), std::string::npos) << st.message();
  }
}

TEST(LoadConfig, FileErrors) {
  testing::TempDir dir;
  auto [cfg, st] = loadConfig("");
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(cfg, defaultConfig());

  auto [c1, missing] = loadConfig(dir.file("absent.json"));
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "open " + dir.file("absent.json") + ": No such file or directory");

  auto [c2, isDir] = loadConfig(dir.path());
  EXPECT_FALSE(isDir.ok());
  EXPECT_NE(isDir.message().find(dir.path()), std::string::npos);

  testing::WriteFile(dir.file("empty.json"), "");
  EXPECT_FALSE(loadConfig(dir.file("empty.json")).second.ok());

  testing::WriteFile(dir.file("ok.json"), R"({"logs": ["x.log"], "retry_max": 0})");
  auto [c3, ok] = loadConfig(dir.file("ok.json"));
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(c3.Logs, std::vector<std::string>{"x.log"});
  EXPECT_EQ(c3.RetryMax, 0);
  EXPECT_EQ(c3.PollIntervalMs, 250);
}

TEST(SplitCSV, Pieces) {
  struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {" a.log , b.log ", {"a.log", "b.log"}},
      {"a.log,,b.log,", {"a.log", "b.log"}},
      {",", {}},
      {"", {}},
      {"a,a", {"a", "a"}},
      {"\xC2\xA0"
       "a\xE3\x80\x80,\tb\n",
       {"a", "b"}},                          // NBSP, ideographic space
      {"a\xE2\x80\x8B", {"a\xE2\x80\x8B"}},  // zero-width space is not white space
      {"\xff,b", {"\xff", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(splitCSV(c.in), c.want);
  }
}

TEST(Overrides, OrderAndBlankValues) {
  Config cfg = defaultConfig();
  cfg.Logs = {"file.log"};
  applyOverrides(cfg, CommandLine{"", "   ", " x ", ""});
  EXPECT_EQ(cfg.Logs, std::vector<std::string>{"file.log"});  // blank -logs ignored
  EXPECT_EQ(cfg.Endpoint, " x ");                             // kept exactly as typed
  EXPECT_EQ(cfg.DashboardAddr, ":8080");

  applyOverrides(cfg, CommandLine{"", ",", "", "\xE2\x80\x83"});
  EXPECT_TRUE(cfg.Logs.empty());  // a lone comma empties the list
  EXPECT_EQ(cfg.DashboardAddr, ":8080");

  applyOverrides(cfg, CommandLine{"", "a.log, b.log", "", "127.0.0.1:1"});
  EXPECT_EQ(cfg.Logs, (std::vector<std::string>{"a.log", "b.log"}));
  EXPECT_EQ(cfg.DashboardAddr, "127.0.0.1:1");
}

TEST(Paths, AbsoluteAndClean) {
  struct {
    std::string in, cwd, want;
  } cases[] = {
      {"logs/../app.log", "/srv/w", "/srv/w/app.log"},
      {"./examples/app.log", "/srv/w", "/srv/w/examples/app.log"},
      {"", "/srv/w", "/srv/w"},
      {"a//b/./c/", "/srv/w", "/srv/w/a/b/c"},
      {"../../../../x", "/srv/w", "/x"},
      {"/var//log/../log/app.log", "/srv/w", "/var/log/app.log"},
      {"/..", "/srv/w", "/"},
      {"/", "/srv/w", "/"},
      {"rel.log", "", "rel.log"},  // no working directory: unchanged
      {"/abs/./x", "", "/abs/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " in " + c.cwd);
    EXPECT_EQ(absPath(c.in, c.cwd), c.want);
  }
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("a/../.."), "..");
  EXPECT_EQ(cleanPath("./"), ".");
}

TEST(Handover, Clamps) {
  Config c = defaultConfig();
  Handover h = handOver(c);
  EXPECT_EQ(h.PollInterval, milliseconds(250));
  EXPECT_EQ(h.LineQueueCapacity, 5000u);
  EXPECT_EQ(h.BatchQueueCapacity, 200u);
  EXPECT_EQ(h.Every, seconds(5));
  EXPECT_EQ(h.SeriesStep, seconds(5));
  EXPECT_EQ(h.SeriesCapacity, 240);
  EXPECT_EQ(h.HTTPTimeout, milliseconds(5000));
  EXPECT_EQ(h.RetryMax, 5);
  EXPECT_EQ(h.RetryBase, milliseconds(500));
  EXPECT_EQ(h.RetryCap, milliseconds(30000));
  EXPECT_EQ(h.MaxLineBytes, 1048576);
  EXPECT_EQ(h.MaxTopErrors, 8);
  EXPECT_EQ(h.ReadHeaderTimeout, seconds(3));
  EXPECT_FALSE(h.PauseOnFull);
  c.Backpressure = "pause";
  EXPECT_TRUE(handOver(c).PauseOnFull);

  c.PollIntervalMs = 10;
  c.LineQueueSize = 0;
  c.BatchQueueSize = -4;
  c.BatchIntervalSec = 0;
  c.HTTPTimeoutMs = 1;
  c.RetryMax = -2;
  c.RetryBaseMs = 0;
  c.RetryMaxMs = 99;
  h = handOver(c);
  EXPECT_EQ(h.PollInterval, milliseconds(50));
  EXPECT_EQ(h.LineQueueCapacity, 1u);
  EXPECT_EQ(h.BatchQueueCapacity, 1u);
  EXPECT_EQ(h.Every, seconds(1));
  EXPECT_EQ(h.SeriesStep, seconds(1));
  EXPECT_EQ(h.HTTPTimeout, milliseconds(500));
  EXPECT_EQ(h.RetryMax, 0);
  EXPECT_EQ(h.RetryBase, milliseconds(50));
  EXPECT_EQ(h.RetryCap, milliseconds(100));

  c.BatchIntervalSec = 4'000'000'000;  // about 126 years: handed over as it is
  EXPECT_EQ(handOver(c).Every, seconds(4'000'000'000));
}

// Huge settings saturate, and what they saturate to still works as a wait: a
// deadline of now + d must not wrap, or every wait of that length would end at
// once and a "wait practically forever" setting would spin.
TEST(Handover, HugeDurationsStayUsableAsWaits) {
  Config c = defaultConfig();
  const int64_t big = std::numeric_limits<int64_t>::max();
  c.PollIntervalMs = c.BatchIntervalSec = c.HTTPTimeoutMs = c.RetryBaseMs = c.RetryMaxMs = big;
  const Handover h = handOver(c);
  const auto century = std::chrono::hours(24 * 365 * 100);
  struct {
    const char* name;
    std::chrono::nanoseconds d;
  } cases[] = {{"poll", h.PollInterval},
               {"every", h.Every},
               {"timeout", h.HTTPTimeout},
               {"base", h.RetryBase},
               {"cap", h.RetryCap}};
  for (const auto& w : cases) {
    SCOPED_TRACE(w.name);
    EXPECT_GE(w.d, century);
    // Doubling (the tailer's idle back-off) stays in range as well.
    EXPECT_LE(w.d.count(), std::numeric_limits<int64_t>::max() / 2);

    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(milliseconds(50));
      stop.request_stop();
    });
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop.get_token(), w.d, [] { return false; });
    EXPECT_TRUE(stop.stop_requested()) << "the wait ended before it was stopped";
  }
}

}  // namespace
}  // namespace quellan
