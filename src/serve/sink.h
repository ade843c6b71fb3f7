// quellan-sink: a small ingest server for batches. It checks each posted body
// against the batch document, reports one line per batch and can keep the bodies.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serve/http_server.h"
#include "base/log.h"
#include "base/status.h"

namespace quellan {

using SinkRequest = HttpRequest;
using SinkResponse = HttpResponse;

// What the sink keeps of one valid batch.
struct BatchInfo {
  std::string CollectorID;
  std::string Hostname;
  std::string Timestamp;
  uint64_t LinesTotal = 0;                               // 0 when the counter is absent
  std::vector<std::pair<std::string, uint64_t>> Levels;  // in document order
  std::string Line;  // the body as one line of JSON, without the line feed
};

struct BatchCheck {
  BatchInfo Batch;
  std::string Error;  // empty when the body is a valid batch
};

// Checks that `body` is a batch document: one JSON object with exactly the members
// collector_id, hostname, endpoint, timestamp, levels, counters, http and top_errors,
// in that order, each of its type. The Error names the first fault found.
BatchCheck CheckBatch(std::string_view body);

// The line the sink prints per batch:
// "batch collector_id=... timestamp=... lines_total=N levels=ERROR:1,INFO:7".
std::string BatchSummary(const BatchInfo& b);

struct SinkOptions {
  std::string Addr = "127.0.0.1:9000";  // host:port; an empty host means every interface
  std::string Path = "/ingest";
  std::string OutPath;    // empty: bodies are not kept
  LogFunc Logf;           // per-batch lines and rejections; empty: silent
  std::string TLSCert;    // PEM certificate chain; set (with TLSKey): serve HTTPS
  std::string TLSKey;     // its PEM key
  std::string ClientCA;   // require client certificates issued by these CAs
  std::string TokenFile;  // require "Authorization: Bearer <content>", re-read when changed
};

// The sink's command line: -addr, -path, -out, -tls-cert, -tls-key, -client-ca,
// -token-file, each with one value; -h / -help.
struct SinkArgs {
  enum class Outcome { kOk, kHelp, kError };
  Outcome Result = Outcome::kOk;
  SinkOptions Options;
  std::string Error;  // the line naming the problem, for kError
};
SinkArgs parseSinkArgs(const std::vector<std::string>& args);
std::string sinkUsage(std::string_view argv0);

// The limits the sink is served with: 30 s for a request, for an idle
// kept-alive connection and for an answer; headers up to 8 KiB, bodies 1 MiB.
HttpLimits sinkLimits();
// The sink's answer to a request it cannot read: 413 for a body over the limit;
// other faults close the connection without an answer.
std::optional<HttpResponse> sinkErrorAnswer(boost::beast::http::status st);

// The ingest server. Handle is the request logic apart from the sockets; the
// server answers every request through it. Safe for concurrent use.
class SinkServer {
 public:
  explicit SinkServer(SinkOptions options);
  ~SinkServer();
  SinkServer(const SinkServer&) = delete;
  SinkServer& operator=(const SinkServer&) = delete;

  // Opens the output file (when set) and binds the listen address.
  Status Listen();
  // Serves on the calling thread until Shutdown. Listen must have succeeded.
  void Run();
  // Stops accepting and ends Run: idle connections are closed at once, a request
  // in progress has up to a second to be answered. Safe from any thread, before
  // or during Run.
  void Shutdown();
  unsigned short BoundPort() const;

  // 204 for a valid batch POSTed to Path; 400 with the reason for an invalid one;
  // 401 without the required bearer token; 405 for another method on Path; 404
  // for every other path. A "Content-Encoding: gzip" body is decompressed first.
  SinkResponse Handle(const SinkRequest& req);

  uint64_t Accepted() const { return accepted.load(); }
  uint64_t Rejected() const { return rejected.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> rejected{0};
};

}  // namespace quellan
