// The one consumer of the line queue: counts and classifies every line and
// closes every interval into a series point and a batch.
#include "aggregate.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "parser.h"

namespace quellan {

namespace {

using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr nanoseconds kDefaultEvery = std::chrono::seconds(5);
// A bulk takes the whole queue at once, so that the tailers have all of its
// room again while the bulk is classified; its counts reach the registry in
// one lock hold.
// A backlog of at least this many lines is classified on the worker pool.
// Below it, waking the workers costs more than they save.
constexpr std::size_t kParallelMin = 1024;
// Lines a pool thread claims at a time: large enough that the claims cost
// nothing, small enough that the threads finish together.
constexpr std::size_t kChunk = 64;
// No more classifying threads than this, whatever the machine: beyond it the
// tailers' read rate, not classifying, is the limit.
constexpr std::size_t kMaxThreads = 16;

// Storage of a line up to this size is handed back to the tailers for reuse.
constexpr std::size_t kMaxRecycled = 1024;

// How many CPUs this process may run on (taskset, cgroup cpusets).
std::size_t usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// One line counted as the aggregator counts it: every line, then a blank one
// as a parse error, or else its level, HTTP class and keywords.
void tallyLine(std::string_view line, const LineRules* rules, ParsedLine& parsed, LineTally& t) {
  ++t.Lines;
  if (!(rules ? ParseLine(line, *rules, parsed) : ParseLine(line, parsed))) {
    ++t.ParseErrors;
    return;
  }
  LineTally::Bump(t.Levels, parsed.Level, 1);
  if (parsed.HTTPCode > 0) LineTally::Bump(t.HTTP, httpBucket(parsed.HTTPCode), 1);
  for (std::string_view kw : parsed.ErrKW) LineTally::Bump(t.ErrKW, kw, 1);
}

// A periodic ticker on the monotonic clock: the first tick falls due one
// period after the start, at most one tick waits to be taken, and ticks that
// fall due while one is waiting are skipped. A tick carries the wall-clock
// time at which it was issued.
class Ticker {
 public:
  explicit Ticker(nanoseconds every)
      : every(every), next(Steady::now() + every) {}

  Steady::time_point Next() const { return next; }

  // The waiting tick's issue time, when one is due at `now`.
  std::optional<Wall::time_point> Take(Steady::time_point now) {
    if (now < next) return std::nullopt;
    // The wall clock as it reads now, less the time the tick has waited, so a
    // wall clock stepped since the start shows in the tick times.
    Wall::time_point issued =
        Wall::now() - std::chrono::duration_cast<Wall::duration>(now - next);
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
    const std::size_t maxBulk = o.Lines->Capacity();
    std::vector<std::string> bulk;
    while (!token.stop_requested()) {
      if (auto ts = ticker.Take(Steady::now())) {
        flush(*ts, token);
        continue;
      }
      bulk.clear();
      switch (o.Lines->ReceiveBulk(token, bulk, maxBulk, ticker.Next())) {
        case RecvStatus::kItem:
          countLines(bulk);
          recycle(bulk);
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
  void countLines(std::span<const std::string> lines) {
    tally.Clear();
    if (lines.size() >= kParallelMin && startPool()) {
      pool->Run(lines, o.Rules.get(), tally);
    } else {
      TallyLines(lines, o.Rules.get(), tally);
    }
    o.Metrics->ApplyTally(tally);
    for (const auto& [level, n] : tally.Levels) {
      auto it = intervalLevels.find(level);
      if (it == intervalLevels.end()) {
        intervalLevels.emplace(std::string(level), n);
      } else {
        it->second += n;
      }
    }
  }

  // The lines' storage goes back to the tailers through the queue, so that
  // reading a line allocates nothing; a rare long line's is freed instead.
  void recycle(std::vector<std::string>& bulk) {
    for (std::string& line : bulk) {
      if (line.capacity() > kMaxRecycled) std::string().swap(line);
    }
    o.Lines->Recycle(bulk);
  }

  // The pool is made at the first large backlog, so an agent that never has
  // one runs no extra threads. False where one CPU is all there is.
  bool startPool() {
    if (!pool) {
      std::size_t threads = std::min(usableCPUs(), kMaxThreads);
      if (threads < 2) return false;
      pool = std::make_unique<ClassifyPool>(threads - 1);
    }
    return true;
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
  LineTally tally;          // reused, so that counting a bulk allocates nothing
  std::unique_ptr<ClassifyPool> pool;
};

}  // namespace

void TallyLines(std::span<const std::string> lines, LineTally& out) {
  TallyLines(lines, nullptr, out);
}

void TallyLines(std::span<const std::string> lines, const LineRules* rules, LineTally& out) {
  thread_local ParsedLine parsed;  // reused, so that classifying allocates nothing
  for (const std::string& line : lines) tallyLine(line, rules, parsed, out);
}

// A job is one call of Run: the threads claim chunks of its lines until none
// are left, each adding to its own tally; Run then sums the tallies. A worker
// joins a job only while chunks are left, and Run waits only for the workers
// that joined: a worker the scheduler wakes late holds up nothing, and none can
// still be counting when Run reads the tallies.
struct ClassifyPool::State {
  std::mutex mu;
  std::condition_variable start;  // a new job, or quit
  std::condition_variable done;   // the last busy worker has finished
  uint64_t job = 0;               // guarded by mu
  std::size_t busy = 0;           // guarded by mu; workers in the current job
  bool quit = false;              // guarded by mu
  std::exception_ptr failure;     // guarded by mu
  std::span<const std::string> lines;  // the job's lines; set under mu
  const LineRules* rules = nullptr;    // the job's rules; set under mu
  std::atomic<std::size_t> next{0};    // first line not yet claimed
  std::vector<LineTally> tallies;      // one per worker; written only by a joined worker
  LineTally own;                       // the calling thread's share
  std::vector<std::thread> threads;

  void drain(LineTally& t) {
    const std::size_t n = lines.size();
    for (;;) {
      std::size_t b = next.fetch_add(kChunk, std::memory_order_relaxed);
      if (b >= n) return;
      TallyLines(lines.subspan(b, std::min(kChunk, n - b)), rules, t);
    }
  }

  void work(std::size_t self) {
    uint64_t seen = 0;
    std::unique_lock lock(mu);
    for (;;) {
      start.wait(lock, [&] { return quit || job != seen; });
      if (quit) return;
      seen = job;
      if (next.load(std::memory_order_relaxed) >= lines.size()) continue;  // all claimed already
      ++busy;
      lock.unlock();
      try {
        drain(tallies[self]);
      } catch (...) {
        lock.lock();
        if (!failure) failure = std::current_exception();
        lock.unlock();
      }
      lock.lock();
      if (--busy == 0) done.notify_one();
    }
  }
};

ClassifyPool::ClassifyPool(std::size_t workers) : s(std::make_unique<State>()) {
  if (workers < 1) workers = 1;
  s->tallies.resize(workers);
  s->threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    s->threads.emplace_back([st = s.get(), i] { st->work(i); });
  }
}

ClassifyPool::~ClassifyPool() {
  {
    std::lock_guard lock(s->mu);
    s->quit = true;
  }
  s->start.notify_all();
  for (auto& t : s->threads) t.join();
}

void ClassifyPool::Run(std::span<const std::string> lines, LineTally& out) {
  Run(lines, nullptr, out);
}

void ClassifyPool::Run(std::span<const std::string> lines, const LineRules* rules, LineTally& out) {
  {
    std::lock_guard lock(s->mu);
    s->lines = lines;
    s->rules = rules;
    s->next.store(0, std::memory_order_relaxed);
    ++s->job;
  }
  s->start.notify_all();
  std::exception_ptr failure;
  try {
    s->drain(s->own);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::unique_lock lock(s->mu);
    s->done.wait(lock, [&] { return s->busy == 0; });
    s->lines = {};
    if (!failure) failure = std::exchange(s->failure, nullptr);
  }
  if (!failure) {
    out.Add(s->own);
    for (const LineTally& t : s->tallies) out.Add(t);
  }
  s->own.Clear();
  for (LineTally& t : s->tallies) t.Clear();
  if (failure) std::rethrow_exception(failure);
}

void Aggregate(std::stop_token token, AggregateOptions options) {
  Aggregator(std::move(options)).Run(std::move(token));
}

}  // namespace quellan
