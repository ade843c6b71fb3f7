// Posts every batch to the ingest endpoint with capped exponential back-off and
// counts it as sent or failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "log.h"
#include "metrics.h"
#include "queue.h"
#include "status.h"

namespace quellan {

struct SendOptions {
  BoundedQueue<BatchPayload>* In = nullptr;
  std::shared_ptr<::quellan::Metrics> Metrics;
  std::string Endpoint;  // used exactly as configured
  std::chrono::nanoseconds HTTPTimeout{0};  // <= 0 means 5 s
  int64_t RetryMax = 0;
  std::chrono::nanoseconds RetryBase{0};  // <= 0 means 500 ms
  std::chrono::nanoseconds RetryCap{0};   // <= 0 means 30 s
  LogFunc Logf;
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
  explicit HTTPClient(std::chrono::nanoseconds timeout);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  struct Response {
    Status Err;              // transport failure, time-out or "context canceled"
    long Code = 0;           // the final status code when Err is ok
    std::string StatusText;  // the final status line after the version: "404 Not Found"
  };

  // POSTs `body` as "application/json" to `url`; the response body is read and
  // thrown away. Error texts never show the URL's password.
  Response Post(std::stop_token token, const std::string& url, std::string_view body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// Delivers one batch with at most maxRetry + 1 attempts and the back-off waits
// (sleepCtxErr) between them. Returns ok on a 2xx answer, "context canceled"
// when the token ends a wait, otherwise the last attempt's error.
Status postWithRetry(std::stop_token token, HTTPClient& client, const std::string& url,
                     const BatchPayload& payload, int64_t maxRetry, std::chrono::nanoseconds base,
                     std::chrono::nanoseconds cap);

// The wait before attempt n >= 1: min(base * 2^(n-1), cap), saturating at cap.
std::chrono::nanoseconds backoffDelay(int64_t n, std::chrono::nanoseconds base,
                                      std::chrono::nanoseconds cap);

// The endpoint as people and peers may see it: a password in the URL's user
// information is replaced by "***"; everything else is kept as written.
std::string displayEndpoint(std::string_view endpoint);

// True when `s` is empty or holds only space, tab, LF and CR.
bool stringsEmpty(std::string_view s);

}  // namespace quellan
