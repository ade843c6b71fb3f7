// Delivery settings in the built agent: unusable ones are load errors, and no
// secret shows in any text it writes or serves.
#include <gtest/gtest.h>

#include "delivery_fixture.h"

namespace quellan {
namespace {

TEST(AgentDelivery, UnusableDeliverySettingsAreLoadErrors) {
  TempDir dir;
  testing::WriteFile(dir.file("headers.json"), R"({"headers": {"Host": "evil"}})");
  struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-endpoint", "http://127.0.0.1:9/in\r\nX-Injected: 1"},
       "config load error: endpoint must not contain a carriage return or line feed"},
      {{"-config", dir.file("headers.json")},
       "config load error: headers: \"Host\" is set by the agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> argv = {testing::AgentBinary(), "-addr",
                                     "127.0.0.1:" + std::to_string(testing::FreePort())};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::Process p(argv);
    EXPECT_EQ(p.Wait(), 1);
    auto lines = p.StderrLines();
    ASSERT_EQ(lines.size(), 1u) << p.Stderr();
    EXPECT_EQ(testing::StripLogPrefix(lines[0]), c.line);
  }
}

// The built agent with every secret-bearing setting: no token, password,
// header value or key material shows in its standard error, its dashboard's
// documents or the batches it delivers, on success or on failure.
TEST(AgentSecrets, NoSecretInAnyOutput) {
  const PKI& pki = PKI::Get();
  TempDir dir;
  const std::string log = dir.file("app.log");
  testing::WriteFile(log, "ERROR timeout talking to db\nINFO GET /x 200 12ms\n");
  const std::string sinkToken = dir.file("sink-token"), agentToken = dir.file("agent-token");
  const std::string password = dir.file("password");
  testing::WriteFile(sinkToken, "tok-SECRET-1\n");
  testing::WriteFile(agentToken, "tok-SECRET-1\n");
  testing::WriteFile(password, "pw-SECRET-4\n");
  chmod(agentToken.c_str(), 0400);
  chmod(password.c_str(), 0400);
  // A line from the middle of the client's private key.
  std::string keyLine;
  {
    std::ifstream k(pki.File("client.key"));
    std::getline(k, keyLine);
    std::getline(k, keyLine);
  }
  ASSERT_GT(keyLine.size(), 20u);
  const std::vector<std::string> secrets = {"tok-SECRET-1", "tok-SECRET-2", "hdr-SECRET",
                                            "SECRET-3",     "pw-SECRET-4",  keyLine};

  SinkOptions so = tlsSink();
  so.ClientCA = pki.File("ca.pem");
  so.TokenFile = sinkToken;
  Sink sink(so);

  // Runs the agent on `extra` settings until `until` shows on its standard
  // error; returns everything it wrote and served.
  auto run = [&](const std::string& extra, const std::string& until) {
    const int dash = testing::FreePort();
    testing::WriteFile(dir.file("config.json"),
                       "{\"logs\": [\"" + log +
                           "\"], \"start_at_end\": false, \"batch_interval_sec\": 1,"
                           " \"retry_max\": 0, \"dashboard_addr\": \"127.0.0.1:" +
                           std::to_string(dash) + "\", " + extra + "}");
    testing::Process agent({testing::AgentBinary(), "-config", dir.file("config.json")});
    std::string all;
    EXPECT_TRUE(agent.WaitForStderr(until, 20s)) << agent.Stderr();
    for (const char* path : {"/api/metrics", "/api/preview", "/metrics"}) {
      std::string doc = testing::HttpGet(dash, path);
      EXPECT_NE(doc.find("200 OK"), std::string::npos) << path;
      all += doc;
    }
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    return all + agent.Stderr();
  };

  const std::string tls = "\"ca_file\": \"" + pki.File("ca.pem") + "\", \"client_cert_file\": \"" +
                          pki.File("client.pem") + "\", \"client_key_file\": \"" +
                          pki.File("client.key") + "\"";
  std::string seen;
  {
    // Delivered: token, client certificate, a secret header, gzip, jitter.
    std::thread rotate([&] {
      // Once batches arrive, the agent's token goes wrong, so failures are logged too.
      if (testing::WaitFor([&] { return sink.Batches().size() >= 2; }, 20s)) {
        testing::WriteFile(dir.file("next"), "tok-SECRET-2");
        std::rename(dir.file("next").c_str(), agentToken.c_str());
      }
    });
    seen += run("\"endpoint\": \"" + sink.URL() + "\", " + tls + ", \"bearer_token_file\": \"" +
                    agentToken +
                    "\", \"headers\": {\"X-Api-Key\": \"hdr-SECRET\"}, \"gzip\": true, "
                    "\"retry_jitter\": true",
                "post failed: 401 Unauthorized");
    rotate.join();
    EXPECT_GE(sink.Batches().size(), 2u);
  }
  // A password written raw in the endpoint, to a port where nothing listens.
  const std::string closed = std::to_string(testing::FreePort());
  std::string raw = run(
      "\"endpoint\": \"http://agent:pa/ss-SECRET-3@127.0.0.1:" + closed + "/ingest\"",
      "post failed: ");
  EXPECT_NE(raw.find("http://agent:***@127.0.0.1:" + closed + "/ingest"), std::string::npos) << raw;
  seen += raw;
  // A password from a file, refused by the gateway.
  seen += run("\"endpoint\": \"https://agent@localhost:" + std::to_string(sink.Port()) +
                  "/ingest\", " + tls + ", \"password_file\": \"" + password + "\"",
              "post failed: 401 Unauthorized");

  std::string batches;
  for (const auto& b : sink.Batches()) batches += b + "\n";
  for (const auto& l : sink.Logs()) batches += l + "\n";
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(seen.find(secret), std::string::npos);
    EXPECT_EQ(batches.find(secret), std::string::npos);
  }
}

// The built agent on a client key with a pass phrase: a load error without
// client_key_password_file, batches delivered with it, the pass phrase shown
// nowhere.
TEST(AgentDelivery, EncryptedClientKeyAtStart) {
  const PKI& pki = PKI::Get();
  TempDir dir;
  const std::string enc = dir.file("client-enc.key"), phrase = dir.file("phrase"),
                    log = dir.file("app.log");
  shell(dir.path(), "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 "
                    "-pass pass:k3y-SECRET -out '" + enc + "'");
  shell(dir.path(), "openssl req -new -key '" + enc + "' -passin pass:k3y-SECRET -subj /CN=agent "
                    "-out enc.csr");
  shell(dir.path(), "openssl x509 -req -in enc.csr -CA '" + pki.File("ca.pem") + "' -CAkey '" +
                        pki.File("ca.key") + "' -set_serial 9 -days 2 -out enc.pem -extfile '" +
                        pki.File("client.ext") + "'");
  testing::WriteFile(phrase, "k3y-SECRET\n");
  testing::WriteFile(log, "INFO one\nERROR two\n");
  SinkOptions so = tlsSink();
  so.ClientCA = pki.File("ca.pem");
  Sink sink(so);
  auto config = [&](bool withPhrase) {
    nlohmann::json j = {{"logs", {log}},
                        {"start_at_end", false},
                        {"batch_interval_sec", 1},
                        {"endpoint", sink.URL()},
                        {"dashboard_addr", "127.0.0.1:" + std::to_string(testing::FreePort())},
                        {"ca_file", pki.File("ca.pem")},
                        {"client_cert_file", dir.file("enc.pem")},
                        {"client_key_file", enc}};
    if (withPhrase) j["client_key_password_file"] = phrase;
    testing::WriteFile(dir.file("c.json"), j.dump());
    return dir.file("c.json");
  };
  {
    testing::Process agent({testing::AgentBinary(), "-config", config(false)});
    EXPECT_EQ(agent.Wait(10s), 1) << agent.Stderr();
    auto lines = agent.StderrLines();
    ASSERT_EQ(lines.size(), 1u) << agent.Stderr();
    EXPECT_EQ(testing::StripLogPrefix(lines[0]),
              "config load error: client_key_file " + enc +
                  ": a client key with a pass phrase is not supported");
  }
  {
    testing::Process agent({testing::AgentBinary(), "-config", config(true)});
    EXPECT_TRUE(testing::WaitFor([&] { return !sink.Batches().empty(); }, 20s)) << agent.Stderr();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(10s), 0) << agent.Stderr();
    EXPECT_EQ(agent.Stderr().find("k3y-SECRET"), std::string::npos);
    EXPECT_EQ(agent.Stderr().find("pass phrase"), std::string::npos) << agent.Stderr();
  }
}

}  // namespace
}  // namespace quellan
