// The one consumer of the line queue: counts and classifies every line and
// closes every interval into a series point and a batch.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "line_rules.h"
#include "log.h"
#include "metrics.h"
#include "queue.h"

namespace quellan {

struct AggregateOptions {
  BoundedQueue<std::string>* Lines = nullptr;
  std::shared_ptr<::quellan::Metrics> Metrics;
  std::chrono::nanoseconds Every{0};  // <= 0 means 5 s
  BoundedQueue<BatchPayload>* OutBatches = nullptr;
  std::string CollectorID;
  std::string Hostname;
  std::string Endpoint;
  bool DropOnFull = false;
  LogFunc Logf;
  int64_t MaxTopErrors = 0;
  std::shared_ptr<const LineRules> Rules;  // empty: the built-in rules
};

// Runs until the token is stopped or Lines is closed and empty, then returns
// without closing the unfinished interval. Lines, Metrics and OutBatches must be
// set. With DropOnFull false a full batch queue is waited on until it has room
// or the token is stopped; no line is taken meanwhile.
void Aggregate(std::stop_token token, AggregateOptions options);

// Classifies every line of `lines` on the calling thread and adds its counts to
// `out`, each line as the aggregator counts it.
void TallyLines(std::span<const std::string> lines, LineTally& out);
// The same under `rules` (null: the built-in rules).
void TallyLines(std::span<const std::string> lines, const LineRules* rules, LineTally& out);

// Classifies a large run of lines on worker threads (each with its own compiled
// patterns) and the calling thread at once; the counts come out the same as
// TallyLines'. The aggregator uses one when its backlog is large. Run is called
// from one thread at a time.
class ClassifyPool {
 public:
  explicit ClassifyPool(std::size_t workers);  // workers >= 1
  ~ClassifyPool();                             // stops and joins the workers
  ClassifyPool(const ClassifyPool&) = delete;
  ClassifyPool& operator=(const ClassifyPool&) = delete;

  void Run(std::span<const std::string> lines, LineTally& out);
  // The same under `rules` (null: the built-in rules), which must outlive the call.
  void Run(std::span<const std::string> lines, const LineRules* rules, LineTally& out);

 private:
  struct State;
  std::unique_ptr<State> s;
};

}  // namespace quellan
