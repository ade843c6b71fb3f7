// CAs and certificates made with the openssl tool, and the sink over TLS on a
// loopback port of its own, for the delivery tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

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

// Runs `cmd` in `dir` through the shell; fails the test on a non-zero status.
inline void shell(const std::string& dir, const std::string& cmd) {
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

inline SinkOptions tlsSink() {
  const PKI& pki = PKI::Get();
  SinkOptions o;
  o.TLSCert = pki.File("server.pem");
  o.TLSKey = pki.File("server.key");
  return o;
}

}  // namespace
}  // namespace quellan
