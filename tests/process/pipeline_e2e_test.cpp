// The built agent as a whole: it tails a real file and posts its batches to a
// loopback ingest server; the batches carry the identity, counters and levels
// expected, and the endpoint's password shows nowhere but in the request.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "ingest_server.h"
#include "base/os.h"
#include "test_util.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::IngestServer;
using testing::Process;
using testing::Reply;
using testing::TempDir;

// The batches received so far, decoded; a body that does not decode fails the test.
std::vector<json> batches(const IngestServer& server) {
  std::vector<json> out;
  for (const auto& r : server.Requests()) {
    json j = json::parse(r.Body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.Body;
    out.push_back(std::move(j));
  }
  return out;
}

uint64_t counterOf(const json& batch, const std::string& name) {
  const json& c = batch.at("counters");
  return c.contains(name) ? c.at(name).get<uint64_t>() : 0;
}

TEST(AgentPipeline, TailsAFileAndPostsItsBatches) {
  TempDir dir;
  IngestServer server;
  server.Script({Reply::Status(404, "Not Found")});  // the first delivery fails

  const std::string logPath = dir.file("app.log");
  testing::WriteFile(logPath,
                     "2026-01-02 10:00:00 INFO GET /a HTTP/1.1\" 200 took=12ms\n"
                     "2026-01-02 10:00:01 ERROR GET /b HTTP/1.1\" 503 upstream timeout\n"
                     "2026-01-02 10:00:02 WARN disk almost full\n"
                     "2026-01-02 10:00:03 ERROR connection refused\n");
  const int dashPort = testing::FreePort();
  const std::string endpoint = "http://agent:hunter2@127.0.0.1:" + std::to_string(server.Port()) +
                               "/ingest";
  const std::string shown = "http://agent:***@127.0.0.1:" + std::to_string(server.Port()) +
                            "/ingest";
  testing::WriteFile(dir.file("config.json"),
                     json{
                         {"logs", {logPath}},
                         {"endpoint", endpoint},
                         {"dashboard_addr", "127.0.0.1:" + std::to_string(dashPort)},
                         {"start_at_end", false},
                         {"poll_interval_ms", 20},
                         {"batch_interval_sec", 1},
                         {"retry_max", 0},
                     }
                         .dump());

  Process agent({testing::AgentBinary(), "-config", dir.file("config.json")});

  // Every line counted, and the failed first delivery counted in a later batch.
  auto complete = [&] {
    for (const auto& b : batches(server)) {
      if (counterOf(b, "lines_total") == 4 && counterOf(b, "batches_failed_total") == 1)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::WaitFor(complete, 20s)) << agent.Stderr();
  ASSERT_TRUE(agent.WaitForStderr("[send] post failed: 404 Not Found")) << agent.Stderr();

  std::string hostname;
  (void)osHostname(hostname);
  const std::string id = stableID(hostname, {logPath},
                                  endpoint);  // from the endpoint as configured
  json last;
  for (const auto& b : batches(server)) {
    EXPECT_EQ(b.at("collector_id"), id);
    EXPECT_EQ(b.at("hostname"), hostname);
    EXPECT_EQ(b.at("endpoint"), shown);
    if (counterOf(b, "lines_total") == 4 && counterOf(b, "batches_failed_total") == 1) last = b;
  }
  EXPECT_EQ(last.at("levels"), (json{{"ERROR", 2}, {"INFO", 1}, {"WARN", 1}}));
  EXPECT_EQ(last.at("http"), (json{{"2xx", 1}, {"5xx", 1}}));
  EXPECT_EQ(
      last.at("top_errors"),
      (json::array({{{"key", "refused"}, {"value", 1}}, {{"key", "timeout"}, {"value", 1}}})));
  EXPECT_FALSE(last.at("counters").contains("parse_errors_total"));
  EXPECT_FALSE(last.at("counters").contains("dropped_lines_total"));

  // Lines written later reach a later batch.
  testing::AppendFile(logPath, "2026-01-02 10:00:04 INFO done\n");
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto bs = batches(server);
        return !bs.empty() && counterOf(bs.back(), "lines_total") == 5 &&
               counterOf(bs.back(), "batches_sent_total") >= 1;
      },
      20s))
      << agent.Stderr();

  // The password went out as Basic authentication and nowhere else.
  for (const auto& r : server.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Basic YWdlbnQ6aHVudGVyMg==");
    EXPECT_EQ(r.Body.find("hunter2"), std::string::npos);
  }
  for (const char* path : {"/api/metrics", "/api/preview", "/metrics", "/"}) {
    SCOPED_TRACE(path);
    std::string doc = testing::HttpGet(dashPort, path);
    ASSERT_NE(doc.find(" 200 "), std::string::npos) << doc.substr(0, 200);
    EXPECT_EQ(doc.find("hunter2"), std::string::npos);
  }
  EXPECT_NE(testing::HttpGet(dashPort, "/api/metrics").find("\"endpoint\":\"" + shown + "\""),
            std::string::npos);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  auto lines = agent.StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(testing::StripLogPrefix(lines.back()), "stopped");
  EXPECT_EQ(agent.Stderr().find("hunter2"), std::string::npos) << agent.Stderr();
}

// The classification keys of the configuration reach the classifier: JSON lines
// by their members, an alias, an added keyword, the strict status rule.
TEST(AgentPipeline, ClassifiesByTheConfiguredRules) {
  TempDir dir;
  IngestServer server;
  const std::string logPath = dir.file("app.log");
  testing::WriteFile(
      logPath,
      R"({"ts":"2026-12-20T10:00:00Z","msg":"error budget info","level":"info","rows":102})"
      "\n"
      R"({"level":"crit","msg":"container OOMKilled","status":503})"
      "\n"
      "12:00:01 NOTICE rows=102 amount=115.00 status=200\n"
      "GET /a HTTP/1.1\" 404 took=3ms upstream timeout\n");
  testing::WriteFile(dir.file("config.json"),
                     json{{"logs", {logPath}},
                          {"endpoint", server.URL()},
                          {"dashboard_addr", "127.0.0.1:" + std::to_string(testing::FreePort())},
                          {"start_at_end", false},
                          {"poll_interval_ms", 20},
                          {"batch_interval_sec", 1},
                          {"json_lines", true},
                          {"level_aliases", {{"CRIT", "ERROR"}, {"NOTICE", "INFO"}}},
                          {"error_keywords_add", {"OOMKilled"}},
                          {"http_status_rule", "strict"}}
                         .dump());
  Process agent({testing::AgentBinary(), "-config", dir.file("config.json")});
  json last;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        for (const auto& b : batches(server)) {
          if (counterOf(b, "lines_total") == 4) last = b;
        }
        return !last.is_null();
      },
      20s))
      << agent.Stderr();
  EXPECT_EQ(last.at("levels"), (json{{"ERROR", 1}, {"INFO", 2}, {"UNKNOWN", 1}}));
  EXPECT_EQ(last.at("http"), (json{{"2xx", 1}, {"4xx", 1}, {"5xx", 1}}));
  EXPECT_EQ(
      last.at("top_errors"),
      (json::array({{{"key", "oomkilled"}, {"value", 1}}, {{"key", "timeout"}, {"value", 1}}})));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

TEST(AgentPipeline, ABadClassificationKeyStopsTheStart) {
  TempDir dir;
  testing::WriteFile(dir.file("config.json"), R"({"level_aliases": {"CRIT": "FATAL"}})");
  Process agent({testing::AgentBinary(), "-config", dir.file("config.json"), "-addr",
                 "127.0.0.1:" + std::to_string(testing::FreePort())});
  EXPECT_EQ(agent.Wait(), 1);
  auto lines = agent.StderrLines();
  ASSERT_EQ(lines.size(), 1u) << agent.Stderr();
  EXPECT_EQ(
      testing::StripLogPrefix(lines[0]),
      "config load error: " + dir.file("config.json") +
          R"(:1:35: invalid value in field "level_aliases": "CRIT" names the level "FATAL", which is not one of INFO, WARN, ERROR, DEBUG, TRACE, UNKNOWN)");
}

// An ingest endpoint that never answers holds up neither the stop nor the exit status.
TEST(AgentPipeline, StopsPromptlyWithADeliveryInFlight) {
  TempDir dir;
  IngestServer server;
  server.SetDefault(Reply::Hang());
  testing::WriteFile(dir.file("app.log"), "INFO one\n");
  Process agent({testing::AgentBinary(), "-logs", dir.file("app.log"), "-addr",
                 "127.0.0.1:" + std::to_string(testing::FreePort()), "-endpoint", server.URL()});
  ASSERT_TRUE(server.WaitForRequests(1, 20s)) << agent.Stderr();
  auto t0 = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(agent.WaitForStderr("[send] post failed: context canceled", 1s)) << agent.Stderr();
  EXPECT_EQ(testing::StripLogPrefix(agent.StderrLines().back()), "stopped");
}

// The quellan_ families on the built agent's /metrics: the counts of a known
// file, the per-file series, the queue's capacity, the build it reports, and
// whether the last reload took.
TEST(AgentPipeline, PrometheusFamiliesOfAKnownRun) {
  TempDir dir;
  IngestServer server;
  const std::string logPath = dir.file("app.log");
  testing::WriteFile(logPath,
                     "2026-01-02 10:00:00 INFO GET /a HTTP/1.1\" 200 latency=12ms\n"
                     "2026-01-02 10:00:01 ERROR GET /b HTTP/1.1\" 503 upstream timeout\n"
                     "\n"
                     "2026-01-02 10:00:02 WARN GET /c HTTP/1.1\" 503 slow latency=3000ms\n"
                     "2026-01-02 10:00:03 ERROR connection refused\n");
  const int dashPort = testing::FreePort();
  auto config = [&](bool broken) {
    testing::WriteFile(dir.file("config.json"),
                       broken ? std::string("{\"logs\": [")
                              : json{
                                    {"logs", {logPath}},
                                    {"endpoint", "http://127.0.0.1:" +
                                                     std::to_string(server.Port()) + "/ingest"},
                                    {"dashboard_addr", "127.0.0.1:" + std::to_string(dashPort)},
                                    {"start_at_end", false},
                                    {"poll_interval_ms", 20},
                                    {"line_queue_size", 777},
                                    {"file_metrics", true},
                                }
                                    .dump());
  };
  config(false);
  Process agent({testing::AgentBinary(), "-config", dir.file("config.json")});

  auto scrape = [&] {
    std::string raw = testing::HttpGet(dashPort, "/metrics");
    const size_t at = raw.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : raw.substr(at + 4);
  };
  auto has = [&](const std::string& sample) {
    return scrape().find("\n" + sample + "\n") != std::string::npos;
  };
  // The reader publishes its file table on its own turns, after the lines went on.
  std::string text;
  auto counted = [&] {
    text = scrape();
    return text.find("\nlines_total 5\n") != std::string::npos &&
           text.find("\nquellan_file_lines_total{path=\"" + logPath + "\"} 5\n") !=
               std::string::npos;
  };
  ASSERT_TRUE(testing::WaitFor(counted, 20s)) << agent.Stderr() << text;
  for (const std::string& want : {
           std::string("quellan_lines_total{level=\"ERROR\"} 2"),
           std::string("quellan_lines_total{level=\"INFO\"} 1"),
           std::string("quellan_lines_total{level=\"WARN\"} 1"),
           std::string("quellan_lines_total{level=\"DEBUG\"} 0"),
           std::string("quellan_blank_lines_total 1"),
           std::string("quellan_http_lines_total{class=\"2xx\"} 1"),
           std::string("quellan_http_lines_total{class=\"5xx\"} 2"),
           std::string("quellan_http_lines_total{class=\"4xx\"} 0"),
           std::string("quellan_error_keywords_total{keyword=\"refused\"} 1"),
           std::string("quellan_error_keywords_total{keyword=\"timeout\"} 1"),
           std::string("quellan_line_latency_seconds_bucket{le=\"0.025\"} 1"),
           std::string("quellan_line_latency_seconds_bucket{le=\"5\"} 2"),
           std::string("quellan_line_latency_seconds_sum 3.012"),
           std::string("quellan_line_latency_seconds_count 2"),
           std::string("quellan_dropped_lines_total 0"),
           std::string("quellan_files{state=\"reading\"} 1"),
           "quellan_file_lines_total{path=\"" + logPath + "\"} 5",
           "quellan_file_unread_bytes{path=\"" + logPath + "\"} 0",
           std::string("quellan_line_queue_capacity 777"),
           std::string("quellan_config_last_reload_successful 1"),
       }) {
    EXPECT_NE(text.find("\n" + want + "\n"), std::string::npos) << want << "\n" << text;
  }
  // The build is the one -version names: "quellan <version> (<commit>)".
  std::string vline;
  if (FILE* p = popen((testing::AgentBinary() + " -version 2>&1").c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) vline += buf;
    pclose(p);
  }
  const size_t open = vline.find(" ("), close = vline.find(')');
  ASSERT_TRUE(vline.starts_with("quellan ") && open != std::string::npos && close > open) << vline;
  const std::string build = "quellan_build_info{version=\"" + vline.substr(8, open - 8) +
                            "\",commit=\"" + vline.substr(open + 2, close - open - 2) + "\"} 1";
  EXPECT_NE(text.find("\n" + build + "\n"), std::string::npos) << build << "\n" << text;
  // Today's lines come first, and their samples are the ones PromText writes.
  EXPECT_EQ(text.rfind("# quellan metrics\n", 0), 0u);
  EXPECT_NE(testing::TodaysExposition(text).find("\nlevel_ERROR_total 2\nlevel_INFO_total 1\n"
                                                 "level_WARN_total 1\nlines_total 5\n"
                                                 "parse_errors_total 1\n"),
            std::string::npos)
      << text;

  // A reload that fails shows as 0 until one takes.
  config(true);
  agent.Signal(SIGHUP);
  ASSERT_TRUE(agent.WaitForStderr("reload failed")) << agent.Stderr();
  EXPECT_TRUE(has("quellan_config_last_reload_successful 0")) << scrape();
  config(false);
  agent.Signal(SIGHUP);
  ASSERT_TRUE(agent.WaitForStderr("reloaded configuration")) << agent.Stderr();
  EXPECT_TRUE(has("quellan_config_last_reload_successful 1")) << scrape();

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

// The line queue's figures follow a reload that replaces the queue, and
// scrapes made all through the swap read a live queue.
TEST(AgentPipeline, QueueFiguresFollowAReplacedLineQueue) {
  TempDir dir;
  const std::string logPath = dir.file("app.log");
  testing::WriteFile(logPath, "2026-01-02 10:00:00 INFO started\n");
  const int dashPort = testing::FreePort();
  auto config = [&](int queue) {
    testing::WriteFile(dir.file("config.json"),
                       json{{"logs", {logPath}},
                            {"endpoint", ""},
                            {"dashboard_addr", "127.0.0.1:" + std::to_string(dashPort)},
                            {"start_at_end", false},
                            {"poll_interval_ms", 20},
                            {"line_queue_size", queue}}
                           .dump());
  };
  config(100);
  Process agent({testing::AgentBinary(), "-config", dir.file("config.json")});
  auto capacity = [&](int want) {
    return testing::HttpGet(dashPort, "/metrics")
               .find("\nquellan_line_queue_capacity " + std::to_string(want) + "\n") !=
           std::string::npos;
  };
  ASSERT_TRUE(testing::WaitFor([&] { return capacity(100); }, 20s)) << agent.Stderr();

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::thread scraper([&] {
    while (!done) {
      if (testing::HttpGet(dashPort, "/metrics").find("quellan_line_queue_length ") !=
          std::string::npos) {
        ++answered;
      }
    }
  });
  for (int queue : {200, 300, 400}) {
    config(queue);
    agent.Signal(SIGHUP);
    EXPECT_TRUE(testing::WaitFor([&] { return capacity(queue); }, 20s)) << queue;
  }
  done = true;
  scraper.join();
  EXPECT_GT(answered.load(), 0);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_EQ(agent.Stderr().find("reload failed"), std::string::npos) << agent.Stderr();
  EXPECT_EQ(agent.Stderr().find("ThreadSanitizer"), std::string::npos) << agent.Stderr();
}

}  // namespace
}  // namespace quellan
