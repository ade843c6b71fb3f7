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

// The endpoint as people and peers may see it: a password in the URL's user
// information is replaced by "***"; everything else is kept as written.
std::string displayEndpoint(std::string_view endpoint);

// True when `s` is empty or holds only space, tab, LF and CR.
bool stringsEmpty(std::string_view s);

}  // namespace quellan
