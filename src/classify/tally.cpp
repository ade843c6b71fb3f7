// Turns runs of lines into counts, serially or on a fork-join worker pool.
#include "classify/tally.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/threads.h"
#include "classify/parser.h"

namespace quellan {

namespace {

// Lines a pool thread claims at a time: large enough that the claims cost
// nothing, small enough that the threads finish together.
constexpr std::size_t kChunk = 64;
// No more classifying threads than this, whatever the machine: beyond it the
// tailers' read rate, not classifying, is the limit.
constexpr std::size_t kMaxThreads = 16;
// A job wakes one worker for every this many lines beyond the caller's share:
// a bulk just past the pool's threshold is not worth waking every worker.
constexpr std::size_t kLinesPerWorker = 256;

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

void tallyLine(std::string_view line, const LineRules* rules, ParsedLine& parsed, LineTally& t) {
  ++t.Lines;
  if (!(rules ? ParseLine(line, *rules, parsed) : ParseLine(line, parsed))) {
    ++t.ParseErrors;
    return;
  }
  LineTally::Bump(t.Levels, parsed.Level, 1);
  if (parsed.HTTPCode > 0) LineTally::Bump(t.HTTP, httpBucket(parsed.HTTPCode), 1);
  for (std::string_view kw : parsed.ErrKW) LineTally::Bump(t.ErrKW, kw, 1);
  // A figure past 2^63 ms has wrapped negative in the classifier: no latency.
  if (parsed.HasLatency && parsed.LatencyMs >= 0) {
    t.Latency.Record(static_cast<uint64_t>(parsed.LatencyMs));
  }
}

}  // namespace

std::string_view httpBucket(int64_t code) {
  if (code >= 100 && code <= 199) return "1xx";
  if (code >= 200 && code <= 299) return "2xx";
  if (code >= 300 && code <= 399) return "3xx";
  if (code >= 400 && code <= 499) return "4xx";
  if (code >= 500 && code <= 599) return "5xx";
  return "other";
}

void TallyLines(std::span<const std::string> lines, LineTally& out) {
  TallyLines(lines, nullptr, out);
}

void TallyLines(std::span<const std::string> lines, const LineRules* rules, LineTally& out) {
  thread_local ParsedLine parsed;  // reused, so that classifying allocates nothing
  for (const std::string& line : lines) tallyLine(line, rules, parsed, out);
}

void TallyLines(std::span<const std::string_view> lines, const LineRules* rules, LineTally& out) {
  thread_local ParsedLine parsed;
  for (std::string_view line : lines) tallyLine(line, rules, parsed, out);
}

std::size_t ClassifyWorkers() { return std::min(usableCPUs(), kMaxThreads) - 1; }

// A job is one call of Run: the threads claim chunks of its lines until none
// are left, each adding to its own tally; Run then sums the tallies. A worker
// joins a job only while chunks are left, and Run waits only for the workers
// that joined: a worker the scheduler wakes late holds up nothing, and none can
// still be counting when Run reads the tallies.
struct ClassifyPool::State {
  std::mutex mu;
  std::condition_variable start;       // a new job, or quit
  std::condition_variable done;        // the last busy worker has finished
  uint64_t job = 0;                    // guarded by mu
  std::size_t busy = 0;                // guarded by mu; workers in the current job
  bool quit = false;                   // guarded by mu
  std::exception_ptr failure;          // guarded by mu
  std::span<const std::string_view> lines;  // the job's lines; set under mu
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
  // A task limit reached: classify on the threads there are (the caller's
  // included) rather than end the process.
  s->threads = startThreads(
      workers,
      [st = s.get()](std::size_t i) {
        nameThisThread("classify");
        st->work(i);
      },
      [](const std::string& reason, std::size_t started) {
        LogLine(Format("[agg] cannot start a classification thread: {}; going on with {}", reason,
                       started + 1));
      });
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
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  Run(std::span<const std::string_view>(views), rules, out);
}

void ClassifyPool::Run(std::span<const std::string_view> lines, const LineRules* rules, LineTally& out) {
  {
    std::lock_guard lock(s->mu);
    s->lines = lines;
    s->rules = rules;
    s->next.store(0, std::memory_order_relaxed);
    ++s->job;
  }
  // A worker left asleep sees this job (or a later one) at its next wake-up,
  // and joins only while chunks are left.
  const std::size_t helpers = std::min(s->threads.size(), lines.size() / kLinesPerWorker);
  if (helpers == s->threads.size()) {
    s->start.notify_all();
  } else {
    for (std::size_t i = 0; i < helpers; ++i) s->start.notify_one();
  }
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

}  // namespace quellan
