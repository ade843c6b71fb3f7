// "remote_write": every key of a target, its defaults, and the load errors
// that name the target (index and masked url) and the key.
#include <gtest/gtest.h>

#include <string>

#include "agent/config_check.h"
#include "config/config.h"
#include "config/decoder.h"
#include "test_util.h"

namespace quellan {
namespace {

TEST(RemoteWriteConfig, AllKeysAndDefaults) {
  Config cfg;
  Status st = decodeConfig(R"({"batch_interval_sec": 7, "remote_write": [
      {"url": "https://metrics.example/api/v1/write", "labels": {"env": "prod", "region": "eu-1"},
       "interval_sec": 15, "bearer_token_file": "/t", "ca_file": "/ca",
       "client_cert_file": "/c", "client_key_file": "/k", "tls_server_name": "m.example",
       "headers": {"X-Scope-OrgID": "team-a"}, "queue_max_requests": 10},
      {"URL": "http://127.0.0.1:9090/api/v1/write", "password_file": "/p", "labels": null}],
      "endpoint": ""})",
                           cfg);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(cfg.RemoteWrite.size(), 2u);
  const RemoteWriteTarget& a = cfg.RemoteWrite[0];
  EXPECT_EQ(a.URL, "https://metrics.example/api/v1/write");
  EXPECT_EQ(a.Labels, (std::vector<std::pair<std::string, std::string>>{{"env", "prod"}, {"region", "eu-1"}}));
  EXPECT_EQ(a.IntervalSec, 15);
  EXPECT_EQ(a.BearerTokenFile, "/t");
  EXPECT_EQ(a.CAFile, "/ca");
  EXPECT_EQ(a.ClientCertFile, "/c");
  EXPECT_EQ(a.ClientKeyFile, "/k");
  EXPECT_EQ(a.TLSServerName, "m.example");
  EXPECT_EQ(a.Headers, (std::vector<std::pair<std::string, std::string>>{{"X-Scope-OrgID", "team-a"}}));
  EXPECT_EQ(a.QueueMaxRequests, 10);
  EXPECT_EQ(RemoteWriteIntervalSec(a, cfg.BatchIntervalSec), 15);
  const RemoteWriteTarget& b = cfg.RemoteWrite[1];
  EXPECT_EQ(b.PasswordFile, "/p");
  EXPECT_TRUE(b.Labels.empty());
  EXPECT_EQ(b.QueueMaxRequests, 720);
  // The batch interval, also when it is set after the list.
  EXPECT_EQ(RemoteWriteIntervalSec(b, cfg.BatchIntervalSec), 7);
  // The keys around the list are read as ever.
  EXPECT_EQ(cfg.Endpoint, "");
  EXPECT_EQ(cfg.BatchIntervalSec, 7);

  // Without the key, and with null, there are none; the rest of the file is untouched.
  Config none, nulled;
  ASSERT_TRUE(decodeConfig(R"({"endpoint": "http://x/"})", none).ok());
  ASSERT_TRUE(decodeConfig(R"({"remote_write": [{"url": "http://a/"}], "remote_write": null, "endpoint": "http://x/"})", nulled).ok());
  EXPECT_TRUE(none.RemoteWrite.empty());
  EXPECT_EQ(nulled, none);
  Config plain = defaultConfig();
  plain.Endpoint = "http://x/";
  EXPECT_EQ(none, plain);
}

TEST(RemoteWriteConfig, BadValuesNameTheTargetAndKey) {
  struct Case {
    std::string text;
    std::string want;  // the error after its "line:column: "
  };
  const std::string u = R"("url": "https://u:s3cret@m.example/w")";
  const std::string shown = "remote_write[0] (https://u:***@m.example/w): ";
  const std::vector<Case> cases = {
      {R"({"remote_write": {"url": "http://a/"}})", "remote_write: expected an array of objects, not an object"},
      {R"({"remote_write": ["http://a/"]})", "remote_write[0]: expected an object, not a string"},
      {R"({"remote_write": [{}]})", "remote_write[0]: url is required"},
      {R"({"remote_write": [{"url": " "}]})", "remote_write[0]: url is required"},
      {R"({"remote_write": [{"url": 5}]})", "remote_write[0]: url: expected a string"},
      {R"({"remote_write": [{"url": "http://a/\r\nX: y"}]})",
       "remote_write[0]: url must not contain a carriage return or line feed"},
      {R"({"remote_write": [{"url": "http://a/"}, {"labels": {}}]})", "remote_write[1]: url is required"},
      {"{\"remote_write\": [{" + u + ", \"interval_sec\": 0}]}", shown + "interval_sec: must be between 1 and 86400"},
      {"{\"remote_write\": [{" + u + ", \"interval_sec\": 1.5}]}", shown + "interval_sec: expected an integer, not a number"},
      {"{\"remote_write\": [{" + u + ", \"interval_sec\": \"15\"}]}", shown + "interval_sec: expected an integer, not a string"},
      {"{\"remote_write\": [{" + u + ", \"queue_max_requests\": 0}]}", shown + "queue_max_requests: must be between 1 and 100000"},
      {"{\"remote_write\": [{" + u + ", \"queue_max_requests\": 18446744073709551615}]}",
       shown + "queue_max_requests: must be between 1 and 100000"},
      {"{\"remote_write\": [{" + u + ", \"ca_file\": true}]}", shown + "ca_file: expected a string, not a boolean"},
      {"{\"remote_write\": [{" + u + ", \"labels\": [\"a\"]}]}", shown + "labels: expected an object of strings, not an array"},
      {"{\"remote_write\": [{" + u + ", \"labels\": {\"a\": 1}}]}", shown + "labels: value of \"a\": expected a string, not a number"},
      {"{\"remote_write\": [{" + u + ", \"labels\": {\"__x\": \"1\"}}]}",
       shown + "labels: \"__x\" is not a label name ([a-zA-Z_][a-zA-Z0-9_]*, not starting with \"__\")"},
      {"{\"remote_write\": [{" + u + ", \"labels\": {\"9a\": \"1\"}}]}",
       shown + "labels: \"9a\" is not a label name ([a-zA-Z_][a-zA-Z0-9_]*, not starting with \"__\")"},
      {"{\"remote_write\": [{" + u + ", \"labels\": {\"a-b\": \"1\"}}]}",
       shown + "labels: \"a-b\" is not a label name ([a-zA-Z_][a-zA-Z0-9_]*, not starting with \"__\")"},
      {"{\"remote_write\": [{" + u + ", \"labels\": {\"a\": \"\"}}]}", shown + "labels: value of \"a\" is empty"},
      {"{\"remote_write\": [{" + u + ", \"labels\": {\"a\": \"" + std::string(257, 'x') + "\"}}]}",
       shown + "labels: value of \"a\" is longer than 256 bytes"},
      {"{\"remote_write\": [{" + u + ", \"interval\": 5}]}", shown + "unknown key \"interval\""},
      {"{\"remote_write\": [{" + u + ", \"headers\": {\"Content-Type\": \"x\"}}]}",
       shown + "headers: \"Content-Type\" is set by the agent"},
      {"{\"remote_write\": [{" + u + ", \"headers\": {\"User-Agent\": \"x\"}}]}",
       shown + "headers: \"User-Agent\" is set by the agent"},
      {"{\"remote_write\": [{" + u + ", \"headers\": {\"X-Prometheus-Remote-Write-Version\": \"2\"}}]}",
       shown + "headers: \"X-Prometheus-Remote-Write-Version\" is set by the agent"},
      {"{\"remote_write\": [{" + u + ", \"headers\": {\"a b\": \"x\"}}]}", shown + "headers: invalid header name \"a b\""},
      {"{\"remote_write\": [{" + u + ", \"bearer_token_file\": \"/t\"}]}",
       shown + "bearer_token_file conflicts with the password in the url"},
      {R"({"remote_write": [{"url": "http://a/", "bearer_token_file": "/t", "password_file": "/p"}]})",
       "remote_write[0] (http://a/): bearer_token_file and password_file cannot both be set"},
      {R"({"remote_write": [{"url": "http://a/", "client_key_file": "/k"}]})",
       "remote_write[0] (http://a/): client_key_file needs client_cert_file"},
      {R"({"remote_write": [{"url": "http://a/", "tls_server_name": "a/b"}]})",
       "remote_write[0] (http://a/): tls_server_name must be a host name"},
      {R"({"remote_write": [{"url": "http://a/", "labels": {"a": {"b": {}}}}]})", "remote_write: nested too deeply"},
  };
  for (const auto& c : cases) {
    Config cfg;
    Status st = decodeConfig(c.text, cfg);
    ASSERT_FALSE(st.ok()) << c.text;
    const std::string msg = st.message();
    const size_t sp = msg.find(": ");
    ASSERT_NE(sp, std::string::npos) << msg;
    EXPECT_EQ(msg.substr(sp + 2), c.want) << c.text;
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
  }
}

TEST(RemoteWriteConfig, CheckShowsTargetsMaskedAndAnUnreachableOne) {
  Config cfg;
  ASSERT_TRUE(decodeConfig(R"({"remote_write": [
      {"url": "http://u:s3cret@127.0.0.1:9/w", "headers": {"X-Scope-OrgID": "team-a"}},
      {"url": "http://:9/w", "interval_sec": 3}]})",
                           cfg)
                  .ok());
  const std::string doc = effectiveConfigJSON(cfg);
  EXPECT_EQ(doc.find("s3cret"), std::string::npos);
  EXPECT_EQ(doc.find("team-a"), std::string::npos);
  EXPECT_NE(doc.find("\"url\": \"http://u:***@127.0.0.1:9/w\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"X-Scope-OrgID\": \"***\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"interval_sec\": 3"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"queue_max_requests\": 720"), std::string::npos) << doc;
  // Both are unreachable: nothing listens on the discard port, and the other names no host.
  std::vector<std::string> mentions;
  for (const auto& p : checkProblems(cfg)) {
    if (p.find("remote_write[") != std::string::npos) mentions.push_back(p);
    EXPECT_EQ(p.find("s3cret"), std::string::npos) << p;
  }
  ASSERT_EQ(mentions.size(), 2u);
  EXPECT_EQ(mentions[0].rfind("remote_write[0] (http://u:***@127.0.0.1:9/w): endpoint http://u:***@127.0.0.1:9/w: nothing accepts a connection at 127.0.0.1:9", 0), 0u) << mentions[0];
  EXPECT_NE(mentions[0].find("correct its \"url\""), std::string::npos) << mentions[0];
  EXPECT_EQ(mentions[1].rfind("remote_write[1] (http://:9/w): endpoint http://:9/w: no host", 0), 0u) << mentions[1];
  // Without targets the document has no such member.
  EXPECT_EQ(effectiveConfigJSON(Config{}).find("remote_write"), std::string::npos);
}

}  // namespace
}  // namespace quellan
