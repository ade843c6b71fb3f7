// Delivery to a gateway: the shipper against the sink over real TLS on
// loopback with CAs made here, client certificates, the TLS server name,
// tokens and passwords from files (rotated while running), extra headers,
// gzip bodies, retry jitter; the configuration keys behind them; and, with the
// built agent, no secret in any text it writes or serves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "config/decoder.h"
#include "pipeline/documents.h"
#include "deliver/gzip.h"
#include "ingest_server.h"
#include "deliver/secret_file.h"
#include "deliver/shipper.h"
#include "serve/sink.h"
#include "test_util.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using testing::IngestServer;
using testing::Reply;
using testing::TempDir;

BatchPayload sampleBatch() {
  return testing::SampleBatch("https://localhost/ingest", {{"2xx", 3}});
}

// Runs `cmd` in `dir` through the shell; fails the test on a non-zero status.
void shell(const std::string& dir, const std::string& cmd) {
  std::string full = "cd '" + dir + "' && " + cmd + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

// Two unrelated CAs, a server certificate for ingest.test and localhost (no IP
// name, so that a connection by address needs the server name), and a client
// certificate from each CA. Made once per test binary with the openssl tool.
class PKI {
 public:
  static const PKI& Get() {
    static PKI pki;
    return pki;
  }
  std::string File(const std::string& name) const { return dir.file(name); }

 private:
  PKI() {
    const std::string d = dir.path();
    testing::WriteFile(dir.file("server.ext"),
                       "subjectAltName=DNS:ingest.test,DNS:localhost\n"
                       "extendedKeyUsage=serverAuth\n");
    testing::WriteFile(dir.file("client.ext"), "extendedKeyUsage=clientAuth\n");
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    for (const char* ca : {"ca", "other-ca"}) {
      shell(d, "openssl req -x509 " + ec + " -keyout " + ca + ".key -out " + ca +
                   ".pem -days 2 -subj /CN=" + ca);
    }
    auto issue = [&](const std::string& name, const std::string& ca, const std::string& cn,
                     const std::string& ext, int serial) {
      shell(d, "openssl req " + ec + " -keyout " + name + ".key -out " + name +
                   ".csr -subj /CN=" + cn);
      shell(d, "openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                   ".key -set_serial " + std::to_string(serial) + " -days 2 -out " + name +
                   ".pem -extfile " + ext);
    };
    issue("server", "ca", "ingest.test", "server.ext", 1);
    issue("client", "ca", "agent", "client.ext", 2);
    issue("stranger", "other-ca", "agent", "client.ext", 3);
  }
  TempDir dir;
};

// The sink on a free loopback port on a thread of its own.
class Sink {
 public:
  explicit Sink(SinkOptions opt) {
    opt.Addr = "127.0.0.1:0";
    opt.OutPath = out.file("batches.jsonl");
    opt.Logf = [this](std::string_view m) {
      std::lock_guard lock(mu);
      logs.emplace_back(m);
    };
    server = std::make_unique<SinkServer>(opt);
    Status st = server->Listen();
    EXPECT_TRUE(st.ok()) << st.message();
    if (st.ok()) runner = std::thread([this] { server->Run(); });
  }
  ~Sink() {
    if (runner.joinable()) {
      server->Shutdown();
      runner.join();
    }
  }
  unsigned short Port() const { return server->BoundPort(); }
  std::string URL(const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(Port()) + "/ingest";
  }
  std::vector<std::string> Batches() const {
    std::vector<std::string> lines;
    std::ifstream f(out.file("batches.jsonl"));
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }
  std::vector<std::string> Logs() const {
    std::lock_guard lock(mu);
    return logs;
  }
  SinkServer& Server() { return *server; }

 private:
  TempDir out;
  std::unique_ptr<SinkServer> server;
  std::thread runner;
  mutable std::mutex mu;
  std::vector<std::string> logs;
};

SinkOptions tlsSink() {
  const PKI& pki = PKI::Get();
  SinkOptions o;
  o.TLSCert = pki.File("server.pem");
  o.TLSKey = pki.File("server.key");
  return o;
}

// One delivery of the sample batch, without retries: ok or the error text.
Status deliverOnce(const std::string& url, DeliveryOptions d, HTTPClient* reuse = nullptr) {
  std::stop_source stop;
  HTTPClient own(5s, std::move(d));
  HTTPClient& c = reuse ? *reuse : own;
  return postWithRetry(stop.get_token(), c, url, sampleBatch(), 0, 10ms, 10ms);
}

TEST(DeliveryTLS, CAFileVerifiesTheGatewayAndAnyOtherCAFailsClearly) {
  const PKI& pki = PKI::Get();
  Sink sink(tlsSink());
  struct {
    std::string caFile;
    bool ok;
  } cases[] = {
      {pki.File("ca.pem"), true},
      {pki.File("other-ca.pem"), false},
      {"", false},  // the system store knows nothing of the test CA
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caFile);
    DeliveryOptions d;
    d.CAFile = c.caFile;
    Status st = deliverOnce(sink.URL(), d);
    if (c.ok) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.message().rfind("Post \"" + sink.URL() + "\": ", 0), 0u) << st.message();
      EXPECT_NE(st.message().find("SSL certificate problem"), std::string::npos) << st.message();
    }
  }
  EXPECT_EQ(sink.Server().Accepted(), 1u);
  EXPECT_EQ(sink.Batches(), std::vector<std::string>{EncodeBatchCompact(sampleBatch())});
}

TEST(DeliveryTLS, MutualTLSAcceptsOnlyACertificateFromTheClientCA) {
  const PKI& pki = PKI::Get();
  SinkOptions so = tlsSink();
  so.ClientCA = pki.File("ca.pem");
  Sink sink(so);
  struct {
    std::string name, cert, key;
    bool ok;
  } cases[] = {
      {"client of the CA", pki.File("client.pem"), pki.File("client.key"), true},
      {"no certificate", "", "", false},
      {"certificate of another CA", pki.File("stranger.pem"), pki.File("stranger.key"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryOptions d;
    d.CAFile = pki.File("ca.pem");
    d.ClientCertFile = c.cert;
    d.ClientKeyFile = c.key;
    Status st = deliverOnce(sink.URL(), d);
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    if (!c.ok) {
      EXPECT_EQ(st.message().rfind("Post \"" + sink.URL() + "\": ", 0), 0u) << st.message();
    }
  }
  EXPECT_EQ(sink.Server().Accepted(), 1u);

  // A key file that cannot be read names itself, never its content.
  DeliveryOptions d;
  d.CAFile = pki.File("ca.pem");
  d.ClientCertFile = pki.File("client.pem");
  d.ClientKeyFile = pki.File("missing.key");
  Status st = deliverOnce(sink.URL(), d);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("key"), std::string::npos) << st.message();
}

TEST(DeliveryTLS, ServerNameVerifiesACertificateThatDoesNotNameTheAddress) {
  const PKI& pki = PKI::Get();
  Sink sink(tlsSink());
  const std::string byAddress = sink.URL("127.0.0.1");
  struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"", false},  // the certificate names no address
      {"ingest.test", true},
      {"other.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryOptions d;
    d.CAFile = pki.File("ca.pem");
    d.TLSServerName = c.name;
    Status st = deliverOnce(byAddress, d);
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    if (!c.ok) {
      EXPECT_EQ(st.message().rfind("Post \"" + byAddress + "\": ", 0), 0u) << st.message();
    }
  }
  EXPECT_EQ(sink.Server().Accepted(), 1u);
}

// What the shipper sends beside the body, seen by a recording server.
TEST(DeliveryHeaders, HeadersPasswordFileAndGzipReachTheServer) {
  TempDir dir;
  testing::WriteFile(dir.file("password"), "  s3cr/et?#@;pw \n");
  IngestServer server;
  server.SetDefault(Reply::Status(204, "No Content"));
  DeliveryOptions d;
  d.Headers = {{"X-Tenant", "a"}, {"X-Empty", ""}};
  d.PasswordFile = dir.file("password");
  d.Gzip = true;
  std::string url = "http://agent:in-url@127.0.0.1:" + std::to_string(server.Port()) + "/ingest";
  Status st = deliverOnce(url, d);
  ASSERT_TRUE(st.ok()) << st.message();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.Header("X-Tenant"), "a");
  EXPECT_TRUE(r.HasHeader("X-Empty"));
  EXPECT_EQ(r.Header("X-Empty"), "");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
  // agent:s3cr/et?#@;pw, the file's content trimmed, in place of the URL's password.
  EXPECT_EQ(r.Header("Authorization"), "Basic YWdlbnQ6czNjci9ldD8jQDtwdw==");
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.Body.size()));
  std::string body;
  ASSERT_TRUE(GzipDecompress(r.Body, 1 << 20, body).ok());
  EXPECT_EQ(body, EncodeBatchCompact(sampleBatch()));
}

TEST(DeliveryGzip, SinkDecodesEachBodyToExactlyTheCompactBatch) {
  const PKI& pki = PKI::Get();
  Sink sink(tlsSink());
  DeliveryOptions d;
  d.CAFile = pki.File("ca.pem");
  d.Gzip = true;
  HTTPClient client(5s, d);  // one client: the second delivery reuses the TLS connection
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) {
    BatchPayload b = sampleBatch();
    b.Counters["lines_total"] = 1000 + i;
    b.TopErrors = std::vector<KV>{{std::string(2000, 'x'), 1}};  // compresses well
    want.push_back(EncodeBatchCompact(b));
    std::stop_source stop;
    Status st = postWithRetry(stop.get_token(), client, sink.URL(), b, 0, 10ms, 10ms);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  EXPECT_EQ(sink.Batches(), want);
}

TEST(DeliveryToken, TokenRotatedOnDiskIsUsedFromTheNextDelivery) {
  const PKI& pki = PKI::Get();
  TempDir dir;
  const std::string sinkToken = dir.file("sink-token"), agentToken = dir.file("agent-token");
  testing::WriteFile(sinkToken, "first-token\n");
  testing::WriteFile(agentToken, "first-token\n");
  SinkOptions so = tlsSink();
  so.TokenFile = sinkToken;
  Sink sink(so);
  DeliveryOptions d;
  d.CAFile = pki.File("ca.pem");
  d.BearerTokenFile = agentToken;
  HTTPClient client(5s, d);
  auto deliver = [&] { return deliverOnce(sink.URL(), {}, &client); };

  ASSERT_TRUE(deliver().ok());
  // Both sides rotate: the agent's by rename, as a Kubernetes Secret update does,
  // the sink's in place.
  testing::WriteFile(dir.file("new"), "second-token");
  ASSERT_EQ(std::rename(dir.file("new").c_str(), agentToken.c_str()), 0);
  testing::WriteFile(sinkToken, "second-token");
  Status st = deliver();
  EXPECT_TRUE(st.ok()) << st.message();
  // Only the gateway rotates: refused until the agent's file follows.
  testing::WriteFile(sinkToken, "third-token");
  st = deliver();
  EXPECT_EQ(st.message(), "401 Unauthorized");
  testing::WriteFile(agentToken, "third-token");
  EXPECT_TRUE(deliver().ok());
  // A file that went away fails the delivery with its name, and the token
  // last read is not sent any more.
  ASSERT_EQ(::unlink(agentToken.c_str()), 0);
  st = deliver();
  EXPECT_EQ(st.message(), "Post \"" + sink.URL() + "\": bearer_token_file " + agentToken +
                              ": No such file or directory");
  testing::WriteFile(agentToken, "\n \n");
  st = deliver();
  EXPECT_EQ(st.message(),
            "Post \"" + sink.URL() + "\": bearer_token_file " + agentToken + ": is empty");
  EXPECT_EQ(sink.Server().Accepted(), 3u);
  for (const auto& l : sink.Logs()) EXPECT_EQ(l.find("token-"), std::string::npos) << l;
}

TEST(RetryJitter, JitteredDelayStaysWithinHalfAndWhole) {
  struct {
    int64_t d;
    double u;
    int64_t want;
  } cases[] = {
      {1000, 0.0, 500},  {1000, 1.0, 1000},
      {1000, 0.5, 750},  {1001, 0.0, 500},
      {1001, 1.0, 1001}, {1000, -1.0, 500},
      {1000, 2.0, 1000}, {0, 0.7, 0},
      {1, 1.0, 1},       {INT64_MAX / 2, 1.0, INT64_MAX / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.d) + " " + std::to_string(c.u));
    EXPECT_EQ(jitteredDelay(std::chrono::nanoseconds(c.d), c.u).count(), c.want);
  }
}

TEST(RetryJitter, WaitsSpreadOverTheirWholeRangeOnlyWhenAsked) {
  const std::chrono::nanoseconds d = 8s;
  DeliveryOptions on;
  on.RetryJitter = true;
  HTTPClient jittered(1s, on), exact(1s);
  std::chrono::nanoseconds lo = d, hi{0};
  for (int i = 0; i < 2000; ++i) {
    auto w = jittered.Spread(d);
    ASSERT_GE(w, d / 2);
    ASSERT_LE(w, d);
    lo = std::min(lo, w);
    hi = std::max(hi, w);
    ASSERT_EQ(exact.Spread(d), d);
  }
  // 2000 uniform draws leave no tenth of the range at either end empty
  // (chance of failing: 2 x 0.9^2000).
  EXPECT_LT(lo, d / 2 + d / 20);
  EXPECT_GT(hi, d - d / 20);
}

TEST(Gzip, RoundTripsAndRefusesCorruptTruncatedOrOversizedInput) {
  const std::string doc = EncodeBatchCompact(sampleBatch());
  std::string z, back;
  ASSERT_TRUE(GzipCompress(doc, z).ok());
  ASSERT_GE(z.size(), 18u);
  EXPECT_EQ(z.substr(0, 2), "\x1f\x8b");  // a gzip member, not a zlib stream
  ASSERT_TRUE(GzipDecompress(z, 1 << 20, back).ok());
  EXPECT_EQ(back, doc);
  // Two members are one stream.
  ASSERT_TRUE(GzipDecompress(z + z, 1 << 20, back).ok());
  EXPECT_EQ(back, doc + doc);
  std::string empty;
  ASSERT_TRUE(GzipCompress("", z).ok());
  ASSERT_TRUE(GzipDecompress(z, 10, empty).ok());
  EXPECT_EQ(empty, "");

  ASSERT_TRUE(GzipCompress(doc, z).ok());
  std::string corrupt = z;
  corrupt[z.size() / 2] ^= 0x55;
  std::string bomb;
  ASSERT_TRUE(GzipCompress(std::string(4 << 20, 'a'), bomb).ok());
  struct {
    std::string name, in;
    size_t limit;
  } bad[] = {
      {"corrupt", corrupt, 1 << 20},        {"truncated", z.substr(0, z.size() - 4), 1 << 20},
      {"not gzip", doc, 1 << 20},           {"over the limit", bomb, 1 << 20},
      {"one byte over", z, doc.size() - 1},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    std::string out = "x";
    EXPECT_FALSE(GzipDecompress(c.in, c.limit, out).ok());
    EXPECT_EQ(out, "");
  }
}

TEST(SecretFile, TrimsRefusesWhatCannotBeASecretAndNamesOnlyTheFile) {
  TempDir dir;
  const std::string path = dir.file("s");
  SecretFile f("bearer_token_file", path);
  struct {
    std::string content;
    std::string error;  // empty: the trimmed value
    std::string value;
  } cases[] = {
      {" tok-1 \n", "", "tok-1"},
      {"\xc2\xa0tok-2\t\r\n", "", "tok-2"},  // Unicode white space too
      {"a\nb", "bearer_token_file " + path + ": holds a control character", ""},
      {"\n\n", "bearer_token_file " + path + ": is empty", ""},
      {std::string(65 << 10, 'k'), "bearer_token_file " + path + ": larger than 64 KiB", ""},
      {"tok-3", "", "tok-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + c.value);
    testing::WriteFile(path, c.content);
    Status st = f.Refresh();
    EXPECT_EQ(st.message(), c.error);
    EXPECT_EQ(f.Value(), c.value);
  }
  EXPECT_TRUE(f.Refresh().ok());
  EXPECT_FALSE(f.Changed());  // unchanged file: not read again
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(f.Refresh().message(), "bearer_token_file " + path + ": not a regular file");
  EXPECT_EQ(f.Value(), "");
}

TEST(SinkTLS, OptionsGoTogetherAndUnusableFilesStopTheStart) {
  struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-tls-cert", "c.pem"}, "-tls-cert and -tls-key go together"},
      {{"-tls-key", "k.pem"}, "-tls-cert and -tls-key go together"},
      {{"-client-ca", "ca.pem"}, "-client-ca needs -tls-cert and -tls-key"},
      {{"-tls-cert", "c", "-tls-key", "k", "-client-ca", "a", "-token-file", "t"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    SinkArgs a = parseSinkArgs(c.args);
    EXPECT_EQ(a.Error, c.error);
  }
  const PKI& pki = PKI::Get();
  struct {
    SinkOptions opt;
    std::string prefix;
  } starts[] = {
      {[&] {
         SinkOptions o = tlsSink();
         o.TLSCert = pki.File("missing.pem");
         return o;
       }(),
       "tls: certificate " + pki.File("missing.pem") + ": "},
      {[&] {
         SinkOptions o = tlsSink();
         o.TLSKey = pki.File("client.key");  // not the certificate's key
         return o;
       }(),
       "tls: key " + pki.File("client.key") + ": "},
      {[&] {
         SinkOptions o = tlsSink();
         o.ClientCA = pki.File("missing-ca.pem");
         return o;
       }(),
       "tls: client CA " + pki.File("missing-ca.pem") + ": "},
      {[&] {
         SinkOptions o;
         o.TokenFile = pki.File("missing-token");
         return o;
       }(),
       "token file " + pki.File("missing-token") + ": No such file or directory"},
  };
  for (const auto& c : starts) {
    SCOPED_TRACE(c.prefix);
    SinkOptions o = c.opt;
    o.Addr = "127.0.0.1:0";
    SinkServer s(o);
    Status st = s.Listen();
    EXPECT_EQ(st.message().rfind(c.prefix, 0), 0u) << st.message();
  }
}

TEST(DeliveryConfig, KeysDecodeAndUnsafeSettingsAreLoadErrors) {
  Config cfg = defaultConfig();
  Status st = decodeConfig(R"({"ca_file": "/etc/q/ca.pem", "client_cert_file": "/c.pem",
      "client_key_file": "/c.key", "tls_server_name": "ingest.example", "Headers": {"X-Tenant": "a",
      "X-Key": "v"}, "bearer_token_file": "/run/credentials/quellan.service/token",
      "gzip": true, "retry_jitter": true})",
                           cfg);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(cfg.CAFile, "/etc/q/ca.pem");
  EXPECT_EQ(cfg.ClientCertFile, "/c.pem");
  EXPECT_EQ(cfg.ClientKeyFile, "/c.key");
  EXPECT_EQ(cfg.TLSServerName, "ingest.example");
  EXPECT_EQ(cfg.Headers,
            (std::vector<std::pair<std::string, std::string>>{{"X-Tenant", "a"}, {"X-Key", "v"}}));
  EXPECT_EQ(cfg.BearerTokenFile, "/run/credentials/quellan.service/token");
  EXPECT_TRUE(cfg.Gzip);
  EXPECT_TRUE(cfg.RetryJitter);
  EXPECT_TRUE(checkDelivery(cfg).ok());
  // Unset, everything is as before; null empties the headers.
  Config plain = defaultConfig();
  EXPECT_TRUE(decodeConfig(R"({"headers": {"A": "1"}, "headers": null})", plain).ok());
  EXPECT_EQ(plain, defaultConfig());

  struct {
    std::string json, error;
  } cases[] = {
      // Decode errors name the place of the value (the file's path before it).
      {R"({"gzip": "yes"})", "1:10: expected true or false for \"gzip\""},
      {R"({"ca_file": 1})", "1:13: expected a string for \"ca_file\""},
      {R"({"headers": ["X: a"]})", "1:13: expected an object of strings for \"headers\""},
      {R"({"headers": {"X": 1}})", "1:19: expected a string in \"headers\""},
      {R"({"headers": {"X": {"a": "b"}}})", "1:19: expected a string in \"headers\""},
      {R"({"endpoint": "http://h/in\r\ngest"})",
       "endpoint must not contain a carriage return or line feed"},
      {R"({"endpoint": "http://h/ingest\n"})",
       "endpoint must not contain a carriage return or line feed"},
      {R"({"headers": {"X-A": "a\r\nHost: evil"}})",
       "headers: value of \"X-A\" must not contain CR, LF or NUL"},
      {R"({"headers": {"X-A": "a\u0000b"}})",
       "headers: value of \"X-A\" must not contain CR, LF or NUL"},
      {R"({"headers": {"X A": "a"}})", "headers: invalid header name \"X A\""},
      {R"({"headers": {"X:A": "a"}})", "headers: invalid header name \"X:A\""},
      {R"({"headers": {"X\nA": "a"}})", "headers: invalid header name \"X?A\""},
      {R"({"headers": {"": "a"}})", "headers: empty header name"},
      {R"({"headers": {"host": "a"}})", "headers: \"host\" is set by the agent"},
      {R"({"headers": {"Content-Length": "1"}})",
       "headers: \"Content-Length\" is set by the agent"},
      {R"({"headers": {"CONTENT-TYPE": "x"}})", "headers: \"CONTENT-TYPE\" is set by the agent"},
      {R"({"headers": {"Transfer-Encoding": "x"}})",
       "headers: \"Transfer-Encoding\" is set by the agent"},
      {R"({"headers": {"X-A": "1", "x-a": "2"}})", "headers: \"x-a\" given twice"},
      {R"({"headers": {"Authorization": "Basic x"}, "bearer_token_file": "/t"})",
       "headers: \"Authorization\" conflicts with bearer_token_file"},
      {R"({"bearer_token_file": "/t", "password_file": "/p"})",
       "bearer_token_file and password_file cannot both be set"},
      {R"({"bearer_token_file": "/t", "endpoint": "https://u:p@h/ingest"})",
       "bearer_token_file conflicts with the password in the endpoint"},
      {R"({"client_key_file": "/k"})", "client_key_file needs client_cert_file"},
      {R"({"tls_server_name": "a b"})", "tls_server_name must be a host name"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    testing::WriteFile(dir.file("c.json"), c.json);
    auto [loaded, err] = loadConfig(dir.file("c.json"));
    std::string got = err.message();
    if (got.rfind(dir.file("c.json") + ":", 0) == 0)
      got = got.substr(dir.file("c.json").size() + 1);
    EXPECT_EQ(got, c.error);
  }
  // A blank endpoint still means "do not deliver", line feeds and all.
  Config blank = defaultConfig();
  blank.Endpoint = " \r\n";
  EXPECT_TRUE(checkDelivery(blank).ok());
}

// The command line's endpoint is checked like the file's, and a bad delivery
// setting stops the agent before anything starts.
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

}  // namespace
}  // namespace quellan
