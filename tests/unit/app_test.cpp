// The collector identifier the agent derives from its host, files and endpoint,
// and the pipeline options a reload compares.
#include "agent/agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

#include "test_util.h"
#include "agent/pipeline_options.h"
#include "agent/version.h"
#include "config/decoder.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::StripLogPrefix;
using testing::TempDir;

TEST(StableID, Examples) {
  EXPECT_EQ(stableID("web-1", {"/var/log/app.log", "/var/log/api.log"}, "endpoint"),
            "f7e75d37d499");
  EXPECT_EQ(stableID("", {}, ""), "1489f923c4dc");
  // Order and blanks matter.
  EXPECT_NE(stableID("web-1", {"/var/log/api.log", "/var/log/app.log"}, "endpoint"),
            "f7e75d37d499");
  EXPECT_NE(stableID("web-1", {"/var/log/app.log", "/var/log/api.log"}, " endpoint"),
            "f7e75d37d499");
}

// A reload replaces the pipeline exactly when its options differ: every key
// the line queue, the aggregator or the shipper reads changes them, and no
// other key does. Clamped values compare as the components receive them.
TEST(PipelineOptions, DifferExactlyWhenAPipelineKeyChanges) {
  struct {
    std::string before, after;
    bool replaced;
  } cases[] = {
      {"{}", "{}", false},
      {"{}", R"({"logs": ["/var/log/a.log"]})", true},
      {"{}", R"({"endpoint": "http://127.0.0.1:1/other"})", true},
      {"{}", R"({"line_queue_size": 10})", true},
      {"{}", R"({"batch_queue_size": 10})", true},
      {"{}", R"({"batch_interval_sec": 1})", true},
      {"{}", R"({"backpressure": "pause"})", true},
      {"{}", R"({"http_timeout_ms": 900})", true},
      {"{}", R"({"retry_max": 1})", true},
      {"{}", R"({"retry_base_ms": 60})", true},
      {"{}", R"({"retry_max_ms": 200})", true},
      {"{}", R"({"json_lines": true})", true},
      {"{}", R"({"error_keywords_add": ["boom"]})", true},
      {"{}", R"({"ca_file": "/etc/q/ca.pem"})", true},
      {"{}", R"({"client_cert_file": "/etc/q/c.pem"})", true},
      {"{}", R"({"client_key_file": "/etc/q/k.pem"})", true},
      {"{}", R"({"tls_server_name": "ingest.example"})", true},
      {"{}", R"({"headers": {"X-Tenant": "a"}})", true},
      {R"({"headers": {"X-Tenant": "a"}})", R"({"headers": {"X-Tenant": "b"}})", true},
      {"{}", R"({"bearer_token_file": "/run/q/token"})", true},
      {"{}", R"({"password_file": "/run/q/password"})", true},
      {"{}", R"({"gzip": true})", true},
      {"{}", R"({"retry_jitter": true})", true},
      // Keys of the reader, the dashboard and the state file.
      {"{}", R"({"dashboard_addr": "127.0.0.1:1"})", false},
      {"{}", R"({"dashboard_token_file": "/run/q/dash"})", false},
      {"{}", R"({"dashboard_max_connections": 3})", false},
      {"{}", R"({"state_file": "/var/lib/q/state"})", false},
      {"{}", R"({"poll_interval_ms": 1000})", false},
      {"{}", R"({"start_at_end": false})", false},
      {"{}", R"({"exclude": ["*.gz"]})", false},
      {"{}", R"({"max_files": 7})", false},
      // Both clamp to the same value.
      {R"({"http_timeout_ms": 100})", R"({"http_timeout_ms": 499})", false},
      {R"({"line_queue_size": 0})", R"({"line_queue_size": -5})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + " -> " + c.after);
    Config before, after;
    ASSERT_TRUE(decodeConfig(c.before, before).ok());
    ASSERT_TRUE(decodeConfig(c.after, after).ok());
    // Compared with == only: the options hold credentials, which a failure
    // message must not print.
    EXPECT_EQ(!(pipelineOptions(before, "web-1") == pipelineOptions(after, "web-1")), c.replaced);
  }
  EXPECT_FALSE(pipelineOptions(Config{}, "web-1") == pipelineOptions(Config{}, "web-2"));
}

TEST(PipelineOptions, CarryTheIdentityAndTheEndpointInBothForms) {
  Config cfg;
  cfg.Logs = {"/var/log/app.log", "/var/log/api.log"};
  cfg.Endpoint = "http://agent:s3cret@127.0.0.1:9/ingest";
  const PipelineOptions o = pipelineOptions(cfg, "web-1");
  EXPECT_EQ(o.CollectorID, stableID("web-1", cfg.Logs, cfg.Endpoint));
  EXPECT_EQ(o.Endpoint, cfg.Endpoint);  // the shipper posts to it as configured
  EXPECT_EQ(o.ShownEndpoint.find("s3cret"), std::string::npos);
  EXPECT_NE(o.ShownEndpoint.find("127.0.0.1:9/ingest"), std::string::npos);
}

}  // namespace
}  // namespace quellan
