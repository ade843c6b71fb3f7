// Turns runs of lines into counts: each line classified by ParseLine and added
// to a LineTally (lines, parse errors, levels, HTTP classes, error keywords),
// on the calling thread or, for a large run, on a pool of worker threads.
// It counts only; the registry takes a tally in one ApplyTally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classify/histogram.h"
#include "classify/line_rules.h"

namespace quellan {

// Counts of a run of classified lines, for Metrics::ApplyTally. Keys are views
// of texts that outlive the apply (the classifier's static texts); each key is
// listed once, and an entry is never zero.
struct LineTally {
  using Entries = std::vector<std::pair<std::string_view, uint64_t>>;
  uint64_t Lines = 0;
  uint64_t ParseErrors = 0;
  Entries Levels;
  Entries HTTP;
  Entries ErrKW;
  LatencyHistogram Latency;  // the lines whose latency pattern matched, 0 ms included

  // Adds n to key's entry; a first sight appends it (the lists stay a handful long).
  static void Bump(Entries& e, std::string_view key, uint64_t n) {
    for (auto& [k, v] : e) {
      if (k == key) {
        v += n;
        return;
      }
    }
    e.emplace_back(key, n);
  }
  void Add(const LineTally& o) {
    Lines += o.Lines;
    ParseErrors += o.ParseErrors;
    for (const auto& [k, v] : o.Levels) Bump(Levels, k, v);
    for (const auto& [k, v] : o.HTTP) Bump(HTTP, k, v);
    for (const auto& [k, v] : o.ErrKW) Bump(ErrKW, k, v);
    Latency.Merge(o.Latency);
  }
  // Empties the tally and keeps its storage.
  void Clear() {
    Lines = ParseErrors = 0;
    Levels.clear();
    HTTP.clear();
    ErrKW.clear();
    Latency.Clear();
  }
  bool operator==(const LineTally&) const = default;
};

// The class an HTTP status code is counted under: "1xx" to "5xx", or "other".
std::string_view httpBucket(int64_t code);

// Classifies every line of `lines` on the calling thread and adds its counts to
// `out`: every line, then a blank one as a parse error, or else its level, HTTP
// class, keywords and latency.
void TallyLines(std::span<const std::string> lines, LineTally& out);
// The same under `rules` (null: the built-in rules).
void TallyLines(std::span<const std::string> lines, const LineRules* rules, LineTally& out);
// The same over views of lines (the line queue's blocks).
void TallyLines(std::span<const std::string_view> lines, const LineRules* rules, LineTally& out);

// Classifies a large run of lines on worker threads (each with its own compiled
// patterns) and the calling thread at once; the counts come out the same as
// TallyLines'. Run is called from one thread at a time.
class ClassifyPool {
 public:
  explicit ClassifyPool(std::size_t workers);  // workers >= 1
  ~ClassifyPool();                             // stops and joins the workers
  ClassifyPool(const ClassifyPool&) = delete;
  ClassifyPool& operator=(const ClassifyPool&) = delete;

  void Run(std::span<const std::string> lines, LineTally& out);
  // The same under `rules` (null: the built-in rules), which must outlive the call.
  void Run(std::span<const std::string> lines, const LineRules* rules, LineTally& out);
  // Over views of lines, which must stay valid for the call.
  void Run(std::span<const std::string_view> lines, const LineRules* rules, LineTally& out);

 private:
  struct State;
  std::unique_ptr<State> s;
};

// How many workers a pool is worth on this machine: one less than the CPUs this
// process may run on (the calling thread classifies too), capped; 0 where one
// CPU is all there is.
std::size_t ClassifyWorkers();

}  // namespace quellan
