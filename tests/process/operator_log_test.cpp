// What the built agent's log tells an on-call engineer: the start line with
// the build, the configuration and the masked endpoint, the address really
// listened on, the first failed delivery, hints for mistyped values, and the
// JSON style of log_format.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "configured_agent.h"
#include "serve/dashboard.h"
#include "test_util.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentBinary;
using testing::Process;
using testing::TempDir;

// The first stderr message (date and time stripped) that starts with `start`.
std::string messageStarting(const Process& p, const std::string& start) {
  for (const auto& m : p.StderrMessages()) {
    if (m.rfind(start, 0) == 0) return m;
  }
  return "";
}

size_t indexOf(const std::vector<std::string>& v, const std::string& start) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].rfind(start, 0) == 0) return i;
  }
  return v.size();
}

TEST(OperatorLog, StartLineThenListeningLineAfterTheBind) {
  TempDir dir;
  testing::WriteFile(dir.file("a.log"), "one\n");
  testing::WriteFile(dir.file("b.log"), "two\n");
  const std::string cfgPath = dir.file("agent.json");
  // Two entries naming the same file and one more: two distinct files. The
  // password of the endpoint must never reach the log.
  testing::WriteFile(cfgPath, json{{"logs", {dir.file("a.log"), dir.file("*.log")}},
                                   {"endpoint", "http://ops:s3cr3tpw@127.0.0.1:1/ingest"},
                                   {"retry_max", 0},
                                   {"dashboard_addr", "127.0.0.1:0"}}
                                  .dump());
  Process p({AgentBinary(), "-config", cfgPath});
  ASSERT_TRUE(p.WaitForStderr("dashboard: listening on")) << p.Stderr();
  std::vector<std::string> msgs = p.StderrMessages();
  const std::string start = messageStarting(p, "quellan ");
  EXPECT_TRUE(std::regex_match(
      start, std::regex("quellan [0-9]+\\.[0-9]+\\.[0-9]+ \\([^)]+\\) starting: config " + cfgPath +
                        ", 2 log entries naming 2 files, endpoint "
                        "http://ops:\\*\\*\\*@127\\.0\\.0\\.1:1/ingest")))
      << start;
  // The start line as before, then the line naming what is bound, with the
  // port the kernel chose.
  const size_t url = indexOf(msgs, "dashboard: http://");
  const size_t bound = indexOf(msgs, "dashboard: listening on ");
  ASSERT_LT(url, msgs.size());
  ASSERT_LT(bound, msgs.size());
  EXPECT_LT(url, bound);
  EXPECT_TRUE(std::regex_match(msgs[url], std::regex("dashboard: http://127\\.0\\.0\\.1:[0-9]+")))
      << msgs[url];
  const std::string port = msgs[url].substr(msgs[url].rfind(':') + 1);
  EXPECT_EQ(msgs[bound], "dashboard: listening on 127.0.0.1:" + port);
  EXPECT_EQ(p.Stderr().find("s3cr3tpw"), std::string::npos) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_GE(p.Wait(), 0);
}

TEST(OperatorLog, StartLineWithoutConfigFile) {
  TempDir dir;
  Process p({AgentBinary(), "-logs", dir.file("missing.log"), "-addr", "127.0.0.1:0"});
  ASSERT_TRUE(p.WaitForStderr("dashboard: listening on")) << p.Stderr();
  EXPECT_TRUE(std::regex_match(
      messageStarting(p, "quellan "),
      std::regex("quellan \\S+ \\([^)]+\\) starting: config none \\(no -config\\), 1 log entry "
                 "naming 0 files, endpoint http://127\\.0\\.0\\.1:9000/ingest")))
      << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_GE(p.Wait(), 0);
}

// A delivery that fails says so at its first failure, long before its last retry.
TEST(OperatorLog, FirstFailedAttemptSaysRetrying) {
  TempDir dir;
  const int closed = testing::FreePort();  // bound, released: nothing accepts there
  const std::string cfgPath = dir.file("agent.json");
  testing::WriteFile(cfgPath, json{{"endpoint", "http://127.0.0.1:" + std::to_string(closed) + "/in"},
                                   {"batch_interval_sec", 1},
                                   {"retry_max", 3},
                                   {"retry_base_ms", 600000},
                                   {"retry_max_ms", 600000},
                                   {"dashboard_addr", "127.0.0.1:0"}}
                                  .dump());
  Process p({AgentBinary(), "-config", cfgPath});
  ASSERT_TRUE(p.WaitForStderr("[send] retrying in ", 20s)) << p.Stderr();
  const std::string line = messageStarting(p, "[send] retrying in ");
  EXPECT_TRUE(std::regex_match(line, std::regex("\\[send\\] retrying in 600000ms: .+ \\(retry 1 of 3\\)")))
      << line;
  // The last retry is ten minutes away: no "post failed" yet.
  EXPECT_EQ(p.Stderr().find("post failed"), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_GE(p.Wait(), 0);
}

// Values an operator mistypes get a message that says what was meant.
TEST(OperatorLog, MistypedValuesSayWhatIsMeant) {
  struct Case {
    const char* name;
    std::string configText;
    bool check;
    std::string want;
  } cases[] = {
      {"fraction for an integer key", R"({"poll_interval_ms": 2.5})", false,
       R"(config load error: )"},
      {"bare port as the dashboard address, at a start", R"({"dashboard_addr": "8080"})", false,
       R"(dashboard server error: listen tcp: address 8080: missing port in address; did you mean ":8080"?)"},
      {"bare port as the dashboard address, under -check", R"({"dashboard_addr": "8080"})", true,
       R"(check: dashboard_addr 8080 cannot be bound: listen tcp: address 8080: missing port in address; did you mean ":8080"?)"},
      {"unknown log_format", R"({"log_format": "yaml"})", false, R"(config load error: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string cfgPath = dir.file("agent.json");
    testing::WriteFile(cfgPath, c.configText);
    std::vector<std::string> argv{AgentBinary(), "-config", cfgPath, "-endpoint", " "};
    if (c.check) argv.push_back("-check");
    Process p(argv);
    EXPECT_GE(p.Wait(), 0);
    EXPECT_FALSE(messageStarting(p, c.want).empty()) << p.Stderr();
  }
  // The two load errors, in full.
  TempDir dir;
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"poll_interval_ms": 2.5})",
            R"(:1:22: expected a whole number for "poll_interval_ms", not 2.5)"},
           {R"({"log_format": "yaml"})",
            R"(:1:16: field "log_format" must be "text" or "json", not "yaml")"}}) {
    const std::string cfgPath = dir.file("agent.json");
    testing::WriteFile(cfgPath, text);
    Process p({AgentBinary(), "-config", cfgPath});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(messageStarting(p, "config load error: "), "config load error: " + cfgPath + want)
        << p.Stderr();
  }
}

std::vector<json> jsonLines(const Process& p) {
  std::vector<json> out;
  for (const auto& l : p.StderrLines()) {
    json j = json::parse(l, nullptr, false);
    EXPECT_TRUE(j.is_object()) << "not one JSON object: " << l;
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

const json* findMessage(const std::vector<json>& lines, const std::string& start) {
  for (const auto& j : lines) {
    if (j.value("message", "").rfind(start, 0) == 0) return &j;
  }
  return nullptr;
}

std::time_t parseUTC(const std::string& t) {
  std::tm tm{};
  EXPECT_NE(strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << t;
  return timegm(&tm);
}

TEST(OperatorLog, JSONStyleOneObjectALineWithUTCTimeLevelComponentAndFields) {
  TempDir dir;
  const std::string log = dir.file("app.log");
  testing::WriteFile(log, "a first line that is long enough\n");
  const std::string cfgPath = dir.file("agent.json");
  const int closed = testing::FreePort();
  const int port = testing::FreePort();
  testing::WriteFile(
      cfgPath, json{{"log_format", "json"},
                    {"logs", {log}},
                    {"start_at_end", false},
                    {"endpoint", "http://ops:s3cr3tpw@127.0.0.1:" + std::to_string(closed) + "/in"},
                    {"batch_interval_sec", 1},
                    {"retry_max", 1},
                    {"retry_base_ms", 50},
                    {"endpiont", "typo"},
                    {"dashboard_addr", "127.0.0.1:" + std::to_string(port)}}
                   .dump());
  // The zone of the host must not show in the times.
  testing::ChildSetup setup;
  setup.env = {"TZ=Asia/Tokyo"};
  const std::time_t before = std::time(nullptr);
  Process p({AgentBinary(), "-config", cfgPath}, setup);
  ASSERT_TRUE(testing::WaitFor([&] { return testing::AgentLinesTotal(port) == 1; }, 20s))
      << p.Stderr();
  // Truncated to 6 bytes in one step, so that the reader cannot see it empty
  // first: a rotation line with its sizes.
  ASSERT_EQ(::truncate(log.c_str(), 6), 0);
  ASSERT_TRUE(p.WaitForStderr("rotate/truncate detected")) << p.Stderr();
  ASSERT_TRUE(p.WaitForStderr("post failed", 20s)) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_GE(p.Wait(), 0);
  const std::time_t after = std::time(nullptr);

  const std::vector<json> lines = jsonLines(p);
  ASSERT_FALSE(lines.empty());
  const std::regex rfc3339("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z");
  for (const auto& j : lines) {
    SCOPED_TRACE(j.dump());
    ASSERT_TRUE(j["time"].is_string());
    EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), rfc3339));
    const std::time_t t = parseUTC(j["time"]);
    EXPECT_GE(t, before - 1);
    EXPECT_LE(t, after + 1);
    EXPECT_TRUE(j["level"] == "info" || j["level"] == "warn" || j["level"] == "error");
    EXPECT_TRUE(j["component"].is_string());
    EXPECT_TRUE(j["message"].is_string());
  }
  EXPECT_EQ(p.Stderr().find("s3cr3tpw"), std::string::npos) << p.Stderr();

  const json* start = findMessage(lines, "quellan ");
  ASSERT_NE(start, nullptr) << p.Stderr();
  EXPECT_EQ((*start)["component"], "agent");
  EXPECT_EQ((*start)["config"], cfgPath);
  EXPECT_EQ((*start)["entries"], 1);
  EXPECT_EQ((*start)["files"], 1);
  EXPECT_EQ((*start)["endpoint"],
            "http://ops:***@127.0.0.1:" + std::to_string(closed) + "/in");
  EXPECT_TRUE((*start)["version"].is_string());

  // The unknown key's note comes in the chosen style too.
  const json* note = findMessage(lines, "config: unknown key \"endpiont\"");
  ASSERT_NE(note, nullptr) << p.Stderr();

  const json* rotation = findMessage(lines, "rotate/truncate detected: " + log);
  ASSERT_NE(rotation, nullptr) << p.Stderr();
  EXPECT_EQ((*rotation)["component"], "tail");
  EXPECT_EQ((*rotation)["path"], log);
  EXPECT_EQ((*rotation)["size"], 6);
  EXPECT_EQ((*rotation)["offset"], 33);

  const json* retrying = findMessage(lines, "retrying in ");
  ASSERT_NE(retrying, nullptr) << p.Stderr();
  EXPECT_EQ((*retrying)["component"], "send");
  EXPECT_EQ((*retrying)["level"], "warn");
  EXPECT_EQ((*retrying)["retries"], 1);
  EXPECT_TRUE((*retrying)["wait_ms"].is_number_integer());

  const json* failed = findMessage(lines, "post failed: ");
  ASSERT_NE(failed, nullptr) << p.Stderr();
  EXPECT_EQ((*failed)["component"], "send");
  EXPECT_EQ((*failed)["level"], "error");
  EXPECT_EQ("post failed: " + (*failed)["error"].get<std::string>(), (*failed)["message"]);
  EXPECT_EQ((*failed)["endpoint"], "http://ops:***@127.0.0.1:" + std::to_string(closed) + "/in");

  const json* bound = findMessage(lines, "dashboard: listening on ");
  ASSERT_NE(bound, nullptr) << p.Stderr();
  EXPECT_EQ((*bound)["message"], "dashboard: listening on 127.0.0.1:" + std::to_string(port));
  EXPECT_NE(findMessage(lines, "stopped"), nullptr);
}

// A missing file an entry names is reported with its path and reason as fields.
TEST(OperatorLog, JSONStyleOpenFailureCarriesPathAndError) {
  TempDir dir;
  const std::string blocked = dir.file("blocked.log");
  ASSERT_EQ(mkfifo(blocked.c_str(), 0600), 0);  // not a regular file: refused
  const std::string cfgPath = dir.file("agent.json");
  testing::WriteFile(cfgPath, json{{"log_format", "json"},
                                   {"logs", {blocked}},
                                   {"endpoint", ""},
                                   {"dashboard_addr", "127.0.0.1:0"}}
                                  .dump());
  Process p({AgentBinary(), "-config", cfgPath});
  ASSERT_TRUE(p.WaitForStderr("\"message\":\"open " + blocked)) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_GE(p.Wait(), 0);
  const std::vector<json> lines = jsonLines(p);
  const json* open = findMessage(lines, "open " + blocked + ": ");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ((*open)["component"], "tail");
  EXPECT_EQ((*open)["path"], blocked);
  EXPECT_EQ((*open)["state"], "refused");
  EXPECT_EQ("open " + blocked + ": " + (*open)["error"].get<std::string>(), (*open)["message"]);
}

}  // namespace
}  // namespace quellan
