// The one consumer of the line queue: counts and classifies every line and
// closes every interval into a series point and a batch.
#include "aggregate.h"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "parser.h"

namespace quellan {

namespace {

using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr nanoseconds kDefaultEvery = std::chrono::seconds(5);
// Lines taken per queue lock hold. Small enough that a tick waits at most a
// fraction of a millisecond behind a bulk.
constexpr std::size_t kBulk = 256;

// A periodic ticker on the monotonic clock: the first tick falls due one
// period after the start, at most one tick waits to be taken, and ticks that
// fall due while one is waiting are skipped. A tick carries the wall-clock
// time at which it was issued.
class Ticker {
 public:
  explicit Ticker(nanoseconds every)
      : every(every), startSteady(Steady::now()), startWall(Wall::now()), next(startSteady + every) {}

  Steady::time_point Next() const { return next; }

  // The waiting tick's issue time, when one is due at `now`.
  std::optional<Wall::time_point> Take(Steady::time_point now) {
    if (now < next) return std::nullopt;
    Wall::time_point issued =
        startWall + std::chrono::duration_cast<Wall::duration>(next - startSteady);
    auto missed = (now - next) / every;
    next += (missed + 1) * every;
    return issued;
  }

 private:
  const nanoseconds every;
  const Steady::time_point startSteady;
  const Wall::time_point startWall;
  Steady::time_point next;
};

class Aggregator {
 public:
  explicit Aggregator(AggregateOptions o) : o(std::move(o)) {}

  void Run(std::stop_token token) {
    Ticker ticker(o.Every > nanoseconds::zero() ? o.Every : kDefaultEvery);
    std::vector<std::string> bulk;
    bulk.reserve(kBulk);
    while (!token.stop_requested()) {
      if (auto ts = ticker.Take(Steady::now())) {
        flush(*ts, token);
        continue;
      }
      bulk.clear();
      switch (o.Lines->ReceiveBulk(token, bulk, kBulk, ticker.Next())) {
        case RecvStatus::kItem:
          for (const std::string& line : bulk) countLine(line);
          break;
        case RecvStatus::kTimeout:
          break;
        case RecvStatus::kClosed:
        case RecvStatus::kStopped:
          return;
      }
    }
  }

 private:
  void countLine(const std::string& line) {
    Metrics& m = *o.Metrics;
    m.IncLines(1);
    if (!ParseLine(line, parsed)) {
      m.IncParseErrors(1);
      return;
    }
    m.IncLevel(parsed.Level, 1);
    auto it = intervalLevels.find(parsed.Level);
    if (it == intervalLevels.end()) {
      intervalLevels.emplace(std::string(parsed.Level), 1);
    } else {
      ++it->second;
    }
    if (parsed.HTTPCode > 0) m.IncHTTP(parsed.HTTPCode, 1);
    if (!parsed.ErrKW.empty()) m.IncErrKW(std::span<const std::string_view>(parsed.ErrKW));
  }

  void flush(Wall::time_point ts, std::stop_token token) {
    o.Metrics->PushSeriesPoint(ts, &intervalLevels);
    intervalLevels = CountMap{};
    BatchPayload batch =
        BatchFromSnapshot(o.CollectorID, o.Hostname, o.Endpoint,
                          o.Metrics->Snapshot(o.CollectorID, o.Hostname, o.Endpoint, o.MaxTopErrors));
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
  CountMap intervalLevels;  // the current interval's classified lines by level
  ParsedLine parsed;        // reused, so that counting a line allocates nothing
};

}  // namespace

void Aggregate(std::stop_token token, AggregateOptions options) {
  Aggregator(std::move(options)).Run(std::move(token));
}

}  // namespace quellan
