// What the agent's pipeline (line queue, aggregator, shipper) is built from:
// one value formed from the configuration, so that a reload compares it whole
// and a field added here can never be left out of that comparison.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "classify/line_rules.h"
#include "config/config.h"
#include "deliver/shipper.h"

namespace quellan {

// Holds the endpoint with any password in it and the header values, which may
// be keys: never log, show or print one. The shown form is ShownEndpoint.
struct PipelineOptions {
  std::string CollectorID;   // stableID of the host name, the logs and the endpoint
  std::string Endpoint;      // as configured, password included
  std::string ShownEndpoint;  // displayEndpoint(Endpoint), what documents carry
  size_t LineQueueCapacity = 1;
  bool PauseOnFull = false;  // backpressure "pause"
  size_t BatchQueueCapacity = 1;
  std::chrono::nanoseconds Every{0};
  int64_t MaxTopErrors = kMaxTopErrors;
  LineRuleKeys Rules;
  std::chrono::nanoseconds HTTPTimeout{0};
  int64_t RetryMax = 0;
  std::chrono::nanoseconds RetryBase{0};
  std::chrono::nanoseconds RetryCap{0};
  DeliveryOptions Delivery;

  bool operator==(const PipelineOptions&) const = default;
};

// The pipeline's options from `cfg`, its clamps applied, for the host `hostname`.
PipelineOptions pipelineOptions(const Config& cfg, std::string_view hostname);

}  // namespace quellan
