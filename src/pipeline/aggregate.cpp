// The interval loop: bulks of lines from the queue counted into the registry,
// every interval closed into a series point and a batch.
#include "pipeline/aggregate.h"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "classify/tally.h"
#include "pipeline/documents.h"
#include "pipeline/families.h"
#include "reader/reader.h"

namespace quellan {

namespace {

using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr nanoseconds kDefaultEvery = std::chrono::seconds(5);
// A backlog of at least this many lines is classified on the worker pool.
// Below it, waking the workers costs more than they save.
constexpr std::size_t kParallelMin = 1024;

// A periodic ticker on the monotonic clock: the first tick falls due one
// period after the start, at most one tick waits to be taken, and ticks that
// fall due while one is waiting are skipped. A tick carries the wall-clock
// time at which it was issued.
class Ticker {
 public:
  explicit Ticker(nanoseconds every) : every(every), next(Steady::now() + every) {}

  Steady::time_point Next() const { return next; }

  // The waiting tick's issue time, when one is due at `now`.
  std::optional<Wall::time_point> Take(Steady::time_point now) {
    if (now < next) return std::nullopt;
    // The wall clock as it reads now, less the time the tick has waited, so a
    // wall clock stepped since the start shows in the tick times.
    Wall::time_point issued = Wall::now() - std::chrono::duration_cast<Wall::duration>(now - next);
    auto missed = (now - next) / every;
    next += (missed + 1) * every;
    return issued;
  }

 private:
  const nanoseconds every;
  Steady::time_point next;
};

class Aggregator {
 public:
  explicit Aggregator(AggregateOptions o) : o(std::move(o)) {}

  void Run(std::stop_token token) {
    Ticker ticker(o.Every > nanoseconds::zero() ? o.Every : kDefaultEvery);
    // A bulk takes the whole queue at once, so that the tailers have all of its
    // room again while the bulk is classified; its counts reach the registry in
    // one lock hold.
    std::vector<LineBlock> blocks;
    std::vector<std::string_view> bulk;  // views into `blocks`
    std::vector<LinePos> tags;
    while (!token.stop_requested()) {
      // The tags say each line's source; without sources they are taken only
      // for the book of positions.
      const bool bySource = o.Metrics->SourceCount() > 1;
      std::vector<LinePos>* wantTags = o.OnCounted || bySource ? &tags : nullptr;
      if (auto ts = ticker.Take(Steady::now())) {
        flush(*ts, token);
        continue;
      }
      bulk.clear();
      tags.clear();
      switch (o.Lines->Receive(token, blocks, ticker.Next())) {
        case RecvStatus::kItem:
          for (const LineBlock& b : blocks) {
            for (std::size_t i = 0; i < b.Size(); ++i) bulk.push_back(b.Line(i));
            if (wantTags) tags.insert(tags.end(), b.Pos.begin(), b.Pos.end());
          }
          if (bySource && tags.size() == bulk.size()) {
            countBySource(bulk, tags);
          } else {
            countLines(bulk);
          }
          if (o.OnCounted) o.OnCounted(tags);
          // The blocks go back to the tailers through the queue, so that
          // reading a line allocates nothing.
          bulk.clear();
          o.Lines->Recycle(blocks);
          break;
        case RecvStatus::kTimeout: break;
        case RecvStatus::kClosed:
        case RecvStatus::kStopped: return;
      }
    }
  }

 private:
  void countLines(std::span<const std::string_view> lines) {
    tally.Clear();
    if (lines.size() >= kParallelMin && startPool()) {
      pool->Run(lines, o.Rules.get(), tally);
    } else {
      TallyLines(lines, o.Rules.get(), tally);
    }
    o.Metrics->ApplyTally(tally);
    addEntries(intervalLevels, tally.Levels);
    addEntries(intervalHTTP, tally.HTTP);
    intervalLatency.Merge(tally.Latency);
  }

  // Each run of one source's lines (a file's read, mostly) is tallied apart;
  // the totals are the sum of the runs, so they come out as countLines' do.
  void countBySource(std::span<const std::string_view> lines, std::span<const LinePos> tags) {
    const std::size_t n = o.Metrics->SourceCount();
    if (bySource.size() < n) bySource.resize(n);
    touched.clear();
    tally.Clear();
    std::size_t i = 0;
    while (i < lines.size()) {
      std::size_t j = i + 1;
      while (j < lines.size() && tags[j].Source == tags[i].Source) ++j;
      const uint16_t src = tags[i].Source < n ? tags[i].Source : 0;
      LineTally& t = bySource[src];
      bool first = true;
      for (const auto& [k, _] : touched) first = first && k != src;
      if (first) {
        t.Clear();
        touched.emplace_back(src, &t);
      }
      const auto run = lines.subspan(i, j - i);
      if (run.size() >= kParallelMin && startPool()) {
        runTally.Clear();
        pool->Run(run, o.Rules.get(), runTally);
        t.Add(runTally);
      } else {
        TallyLines(run, o.Rules.get(), t);
      }
      i = j;
    }
    for (const auto& [_, t] : touched) tally.Add(*t);
    o.Metrics->ApplyTally(tally, touched);
    addEntries(intervalLevels, tally.Levels);
    addEntries(intervalHTTP, tally.HTTP);
    intervalLatency.Merge(tally.Latency);
  }

  static void addEntries(CountMap& m, const LineTally::Entries& e) {
    for (const auto& [key, n] : e) {
      auto it = m.find(key);
      if (it == m.end()) {
        m.emplace(std::string(key), n);
      } else {
        it->second += n;
      }
    }
  }

  // The pool is made at the first large backlog, so an agent that never has
  // one runs no extra threads. False where one CPU is all there is.
  bool startPool() {
    if (!pool) {
      const std::size_t workers = ClassifyWorkers();
      if (workers < 1) return false;
      pool = std::make_unique<ClassifyPool>(workers);
    }
    return true;
  }

  void flush(Wall::time_point ts, std::stop_token token) {
    o.Metrics->PushSeriesPoint(ts, &intervalLevels, &intervalHTTP, intervalLatency.Summary());
    intervalLevels = CountMap{};
    intervalHTTP.clear();
    intervalLatency.Clear();
    Snapshot snap = o.Metrics->Snapshot(o.CollectorID, o.Hostname, o.Endpoint, o.MaxTopErrors);
    if (o.Files && !snap.Sources.empty()) FillSourceFiles(snap, o.Files->Files());
    BatchPayload batch =
        BatchFromSnapshot(o.CollectorID, o.Hostname, o.Endpoint, std::move(snap));
    if (o.OutBatches->Offer(batch)) return;
    if (o.DropOnFull) {
      o.Metrics->IncBatchDropped(1);
      Log(o.Logf, "batch queue full -> dropped one payload");
      return;
    }
    // Ends on the stop token too, so that shutdown cannot stall behind a
    // consumer that has stopped taking batches.
    (void)o.OutBatches->OfferWait(batch, token);
  }

  AggregateOptions o;
  CountMap intervalLevels;           // the current interval's classified lines by level
  CountMap intervalHTTP;             // and by HTTP class
  LatencyHistogram intervalLatency;  // and their latencies
  LineTally tally;                   // reused, so that counting a bulk allocates nothing
  std::vector<LineTally> bySource;   // per source, reused the same way
  LineTally runTally;
  std::vector<std::pair<uint16_t, const LineTally*>> touched;  // the bulk's sources
  std::unique_ptr<ClassifyPool> pool;
};

}  // namespace

void Aggregate(std::stop_token token, AggregateOptions options) {
  Aggregator(std::move(options)).Run(std::move(token));
}

}  // namespace quellan
