// Posts every batch to the ingest endpoint with capped exponential back-off and
// counts it as sent or failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "pipeline/metrics.h"
#include "pipeline/queue.h"
#include "base/status.h"

namespace quellan {

// How deliveries reach a real ingest gateway. Every member empty or false keeps
// the plain exchange: the system CA store, no extra headers, no compression,
// exact back-off waits.
struct DeliveryOptions {
  std::string CAFile;          // PEM CAs that verify the endpoint, instead of the system store
  std::string ClientCertFile;  // PEM client certificate for mutual TLS
  std::string ClientKeyFile;   // its PEM key
  std::string ClientKeyPasswordFile;  // the key's pass phrase, re-read when changed; never shown
  std::string TLSServerName;   // name the certificate must carry (and SNI) when not the URL host
  std::vector<std::pair<std::string, std::string>> Headers;  // extra request headers, in order
  std::string BearerTokenFile;  // "Authorization: Bearer <content>", re-read when changed
  std::string PasswordFile;     // replaces the URL's password, re-read when changed
  bool Gzip = false;            // "Content-Encoding: gzip" bodies
  bool RetryJitter = false;     // each back-off wait drawn from [wait/2, wait]

  bool operator==(const DeliveryOptions&) const = default;
};

struct SendOptions {
  BoundedQueue<BatchPayload>* In = nullptr;
  std::shared_ptr<::quellan::Metrics> Metrics;
  std::string Endpoint;                     // used exactly as configured
  std::chrono::nanoseconds HTTPTimeout{0};  // <= 0 means 5 s
  int64_t RetryMax = 0;
  std::chrono::nanoseconds RetryBase{0};  // <= 0 means 500 ms
  std::chrono::nanoseconds RetryCap{0};   // <= 0 means 30 s
  LogFunc Logf;
  // Told "retrying in ..." when a delivery's first attempt fails and a retry
  // follows; empty: only the outcome ("post failed") is logged, through Logf.
  LogFunc RetryLogf;
  DeliveryOptions Delivery;
};

// Runs until the token is stopped or In is closed and empty.
void SendBatches(std::stop_token token, SendOptions options);

// The shipper's HTTP client: one curl easy handle kept for the client's life
// (so connections are reused), driven through a multi handle so that a stopped
// token aborts an exchange in flight at once. Used by one thread at a time.
class HTTPClient {
 public:
  // `timeout` bounds each exchange as a whole: connect, send, and the response
  // body read to its end. <= 0 means 5 s.
  // `contentType` is that of every body.
  explicit HTTPClient(std::chrono::nanoseconds timeout, DeliveryOptions delivery = {},
                      std::string contentType = "application/json");
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  struct Response {
    Status Err;              // transport failure, time-out or "context canceled"
    long Code = 0;           // the final status code when Err is ok
    std::string StatusText;  // the final status line after the version: "404 Not Found"
    std::string RetryAfter;  // the final answer's Retry-After value, trimmed; "" without one
  };

  // POSTs `body` as "application/json" (or the client's content type) to `url`; the response body is read and
  // thrown away. With gzip on, `body` is already compressed (Encode) and goes
  // with "Content-Encoding: gzip". The secret files are re-read first when they
  // have changed. Error texts never show the URL's password, a token or a key.
  Response Post(std::stop_token token, const std::string& url, std::string_view body);

  // The bytes to send for the JSON `doc`: `doc` itself, or gzip-compressed.
  Status Encode(std::string doc, std::string& body) const;

  // The jittered wait when retry jitter is on, `d` otherwise.
  std::chrono::nanoseconds Spread(std::chrono::nanoseconds d);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// The TLS files of `d` as the shipper will open them: a CA file, certificate
// or key that exists but is not a regular file, a client key with a pass phrase
// without client_key_password_file, or a pass phrase that does not open it.
// A file that cannot be opened yet is left to the first delivery, which says why.
Status checkDeliveryFiles(const DeliveryOptions& d);

// Delivers one batch with at most maxRetry + 1 attempts and the back-off waits
// (sleepCtxErr) between them. Returns ok on a 2xx answer, "context canceled"
// when the token ends a wait, otherwise the last attempt's error. When the
// first attempt fails and a retry follows, `logf` is told "retrying in ...",
// so that a failing endpoint shows at once rather than after the last retry.
Status postWithRetry(std::stop_token token, HTTPClient& client, const std::string& url,
                     const BatchPayload& payload, int64_t maxRetry, std::chrono::nanoseconds base,
                     std::chrono::nanoseconds cap, const LogFunc& logf = {});

// The wait before attempt n >= 1: min(base * 2^(n-1), cap), saturating at cap.
std::chrono::nanoseconds backoffDelay(int64_t n, std::chrono::nanoseconds base,
                                      std::chrono::nanoseconds cap);

// A wait drawn uniformly from [d/2, d] by `u`, a number in [0, 1].
std::chrono::nanoseconds jitteredDelay(std::chrono::nanoseconds d, double u);

// The endpoint as people and peers may see it: a password in the URL's user
// information is replaced by "***"; everything else is kept as written. A
// password written raw (with "/", "?", "#", "@" or ";" inside) is masked up to
// the last "@" that a host follows; an endpoint that seems to hold a password
// but cannot be read that way is shown as "<endpoint hidden: unparsable URL>".
std::string displayEndpoint(std::string_view endpoint);

// Why `endpoint` cannot be configured ("" when it can): a CR or LF inside.
std::string endpointProblem(std::string_view endpoint);

// True when `s` is empty or holds only space, tab, LF and CR.
bool stringsEmpty(std::string_view s);

}  // namespace quellan
