// Delivery to a gateway: the shipper against the sink over real TLS on
// loopback with CAs made here, client certificates, the TLS server name,
// tokens and passwords from files (rotated while running), extra headers,
// gzip bodies, retry jitter; and the configuration keys behind them.
#include <gtest/gtest.h>

#include "delivery_fixture.h"

namespace quellan {
namespace {

BatchPayload sampleBatch() {
  return testing::SampleBatch("https://localhost/ingest", {{"2xx", 3}});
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

// The client key with a pass phrase: refused before any delivery unless its
// pass phrase file opens it, then delivered with; OpenSSL never asks on a
// terminal. TLS files that are not regular files are refused before curl,
// which would block on a FIFO, opens them.
TEST(DeliveryTLS, EncryptedClientKeyNeedsItsPassPhraseFile) {
  const PKI& pki = PKI::Get();
  TempDir dir;
  const std::string enc = dir.file("client-enc.key"), right = dir.file("right"),
                    wrong = dir.file("wrong"), fifo = dir.file("fifo");
  shell(dir.path(), "openssl pkey -in '" + pki.File("client.key") +
                        "' -aes256 -passout pass:k3y-SECRET -out '" + enc + "'");
  ASSERT_NE(testing::ReadFile(enc).find("ENCRYPTED"), std::string::npos);
  testing::WriteFile(right, "k3y-SECRET\n");
  testing::WriteFile(wrong, "not-it\n");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto opts = [&](std::string key, std::string phrase) {
    DeliveryOptions d;
    d.CAFile = pki.File("ca.pem");
    d.ClientCertFile = pki.File("client.pem");
    d.ClientKeyFile = std::move(key);
    d.ClientKeyPasswordFile = std::move(phrase);
    return d;
  };
  struct {
    std::string name;
    DeliveryOptions d;
    std::string error;
  } cases[] = {
      {"plain key", opts(pki.File("client.key"), ""), ""},
      {"plain key, a pass phrase file beside", opts(pki.File("client.key"), right), ""},
      {"pass phrase, no file", opts(enc, ""),
       "client_key_file " + enc + ": a client key with a pass phrase is not supported"},
      {"wrong pass phrase", opts(enc, wrong),
       "client_key_file " + enc + ": the pass phrase in client_key_password_file does not open it"},
      {"pass phrase file missing", opts(enc, dir.file("absent")),
       "client_key_password_file " + dir.file("absent") + ": No such file or directory"},
      {"pass phrase file a FIFO", opts(enc, fifo),
       "client_key_password_file " + fifo + ": not a regular file"},
      {"right pass phrase", opts(enc, right), ""},
      {"key a FIFO", opts(fifo, ""), "client_key_file " + fifo + ": not a regular file"},
      {"certificate a FIFO", [&] { auto d = opts(enc, right); d.ClientCertFile = fifo; return d; }(),
       "client_cert_file " + fifo + ": not a regular file"},
      {"CA a FIFO", [&] { auto d = opts(enc, right); d.CAFile = fifo; return d; }(),
       "ca_file " + fifo + ": not a regular file"},
      {"key not there yet: left to the delivery", opts(dir.file("later.key"), ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkDeliveryFiles(c.d).message(), c.error);
  }

  SinkOptions so = tlsSink();
  so.ClientCA = pki.File("ca.pem");
  Sink sink(so);
  EXPECT_TRUE(deliverOnce(sink.URL(), opts(enc, right)).ok());
  EXPECT_EQ(sink.Batches().size(), 1u);
  // Without its pass phrase (a key swapped after the check), or with a FIFO
  // in place of a TLS file, the delivery fails at once instead of waiting.
  for (const auto& d : {opts(enc, ""), opts(fifo, "")}) {
    Status st = deliverOnce(sink.URL(), d);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message().find("k3y-SECRET"), std::string::npos) << st.message();
  }
  Status st = deliverOnce(sink.URL(), opts(fifo, ""));
  EXPECT_NE(st.message().find("client_key_file " + fifo + ": not a regular file"),
            std::string::npos)
      << st.message();
  EXPECT_EQ(sink.Batches().size(), 1u);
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
      {R"({"client_key_password_file": "/p", "client_cert_file": "/c"})",
       "client_key_password_file needs client_key_file"},
      {R"({"tls_server_name": "a b"})", "tls_server_name must be a host name"},
      // A value past 8 KiB is no header a gateway takes, and curl fails every
      // delivery on it; it is refused where it is read.
      {R"({"headers": {"X-A": ")" + std::string(8193, 'v') + R"("}})",
       "headers: value of \"X-A\" is longer than 8192 bytes"},
      {R"({"headers": {"X-A": ")" + std::string(1 << 20, 'v') + R"("}})",
       "headers: value of \"X-A\" is longer than 8192 bytes"},
      {R"({"headers": {"X-A": ")" + std::string(8192, 'v') + R"("}})", ""},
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

}  // namespace
}  // namespace quellan
