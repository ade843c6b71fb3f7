// The interval loop, the one consumer of the line queue: takes the lines in
// bulks, has them classified (classify) and counted into the registry in one
// lock hold a bulk, and at every tick closes the interval into a series point
// and a batch for the shipper.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "classify/line_rules.h"
#include "base/log.h"
#include "pipeline/metrics.h"
#include "pipeline/line_queue.h"

namespace quellan {

class FileTable;  // reader.h

struct AggregateOptions {
  LineQueue* Lines = nullptr;
  std::shared_ptr<::quellan::Metrics> Metrics;
  std::chrono::nanoseconds Every{0};  // <= 0 means 5 s
  BoundedQueue<BatchPayload>* OutBatches = nullptr;
  std::string CollectorID;
  std::string Hostname;
  std::string Endpoint;
  bool DropOnFull = false;
  LogFunc Logf;
  int64_t MaxTopErrors = 0;
  // Told of every bulk of lines once it has been counted, with the lines'
  // positions; empty: no one keeps positions.
  std::function<void(std::span<const LinePos>)> OnCounted;
  std::shared_ptr<const LineRules> Rules;  // empty: the built-in rules
  // The reader's files, for each source's files and unread bytes in the
  // batch; empty: those are 0.
  std::shared_ptr<const FileTable> Files;
};

// Runs until the token is stopped or Lines is closed and empty, then returns
// without closing the unfinished interval. Lines, Metrics and OutBatches must be
// set. With DropOnFull false a full batch queue is waited on until it has room
// or the token is stopped; no line is taken meanwhile.
void Aggregate(std::stop_token token, AggregateOptions options);

}  // namespace quellan
