// The road of a line as the agent runs it: FollowFiles (coalescing, a book of
// positions) hands each read's lines to a LineFeed, which offers them into the
// line queue, and Aggregate classifies and counts them. Reported: lines/s and
// bytes/s of a large file read from its start, heap allocations per line; and
// how promptly the loop wakes (write-to-count delay of a slow writer, size
// checks per second on an idle file).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "pipeline/aggregate.h"
#include "pipeline/metrics.h"
#include "pipeline/queue.h"
#include "reader/offer.h"
#include "reader/reader.h"
#include "reader/state.h"
#include "test_util.h"

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

// Every heap allocation in the process is counted, so the figure per line
// includes whatever the reader, the offer, the queue and the aggregator cost.
#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 takes the free() inside a replaced operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quellan::testing::TempDir;
using quellan::testing::WaitFor;
using quellan::testing::WriteFile;

// The reader, the offer, the queue and the aggregator, wired as
// Agent::startReader and startPipeline wire them, with the default queue size.
// `onCounted` runs on the aggregator's thread with the number of lines of each
// counted bulk.
class Road {
 public:
  Road(const std::string& path, bool pause, std::function<void(size_t)> onCounted,
       const quellan::TailHooks& hooks = noHooks())
      : onCounted(std::move(onCounted)) {
    quellan::Config c;
    c.Backpressure = pause ? "pause" : "drop";
    const quellan::Handover h = quellan::handOver(c);
    metrics = quellan::NewMetrics(quellan::SeriesWindow{});
    lines = std::make_unique<quellan::LineQueue>(h.LineQueueCapacity);
    batches = std::make_unique<quellan::BoundedQueue<quellan::BatchPayload>>(h.BatchQueueCapacity);
    quellan::FeedOptions fo;
    fo.Lines = lines.get();
    fo.Counters = metrics.get();
    fo.Book = &book;
    fo.Pause = h.PauseOnFull;
    fo.Token = stop.get_token();
    feed = std::make_unique<quellan::LineFeed>(std::move(fo));

    quellan::AggregateOptions ao;
    ao.Lines = lines.get();
    ao.Metrics = metrics;
    ao.Every = std::chrono::hours(1);  // no interval closes during a run
    ao.OutBatches = batches.get();
    ao.CollectorID = "bench";
    ao.Hostname = "bench";
    ao.OnCounted = [this](std::span<const quellan::LinePos> tags) {
      book.Counted(tags);
      this->onCounted(tags.size());
    };
    aggregator = std::thread([ao = std::move(ao)]() mutable {
      quellan::Aggregate(std::stop_token{}, std::move(ao));
    });

    quellan::FollowOptions o;
    o.Entries = {path};
    o.PollInterval = h.PollInterval;
    o.MaxLineBytes = h.MaxLineBytes;
    o.EmitBlock = [f = feed.get()](quellan::LineBlock& b) { f->OfferBlock(b); };
    o.Book = &book;
    o.Logf = [](std::string_view) {};
    o.Table = std::make_shared<quellan::FileTable>();
    o.Control = std::make_shared<quellan::FollowControl>();
    reader = std::thread([this, &hooks, o = std::move(o)]() mutable {
      quellan::FollowFiles(stop.get_token(), std::move(o), hooks);
    });
  }
  ~Road() { Stop(); }

  void Stop() {
    if (reader.joinable()) {
      stop.request_stop();
      reader.join();
    }
    if (aggregator.joinable()) {
      lines->Close();
      aggregator.join();
    }
  }

  static const quellan::TailHooks& noHooks() {
    static const quellan::TailHooks none;
    return none;
  }

 private:
  std::function<void(size_t)> onCounted;
  std::shared_ptr<quellan::Metrics> metrics;
  quellan::Positions book;
  std::unique_ptr<quellan::LineQueue> lines;
  std::unique_ptr<quellan::BoundedQueue<quellan::BatchPayload>> batches;
  std::unique_ptr<quellan::LineFeed> feed;
  std::stop_source stop;
  std::thread aggregator;
  std::thread reader;
};

// A file of `lines` lines, each `len` bytes with its line feed, written once per
// (lines, len) and removed at exit.
std::string benchFile(int64_t lines, int64_t len) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("quellan-reader-bench-" + std::to_string(getpid()) + "-" +
                       std::to_string(len) + ".log"))
                         .string();
  if (std::filesystem::exists(path)) return path;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::string line;
  for (int64_t i = 0; i < lines; ++i) {
    line = "2024-05-01T12:00:00Z INFO GET /api/items/";
    line += std::to_string(i);
    line += " 200 12ms ";
    line.resize(static_cast<size_t>(len - 1), 'x');
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
  static std::vector<std::string> made;
  if (made.empty())
    std::atexit([] {
      for (const auto& p : made) std::filesystem::remove(p);
    });
  made.push_back(path);
  return path;
}

// A large file from its start to the last line counted, backpressure "pause"
// (every line counted) or "drop" (the agent's default: the reader never waits,
// and what the aggregator cannot take in time is dropped).
void BM_RoadFromStart(benchmark::State& state) {
  const int64_t len = state.range(0);
  const bool pause = state.range(1) != 0;
  const int64_t lines = (120LL << 20) / len;  // about 120 MiB
  const std::string path = benchFile(lines, len);
  uint64_t allocs = 0, total = 0;
  double secs = 0;
  for (auto _ : state) {
    std::atomic<int64_t> counted{0};
    std::mutex mu;
    std::condition_variable cv;
    const uint64_t before = allocations.load(std::memory_order_relaxed);
    const auto t0 = Clock::now();
    Road road(path, pause, [&](size_t n) {
      if (counted.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n) >= lines) {
        std::lock_guard lock(mu);
        cv.notify_all();
      }
    });
    if (pause) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return counted.load() >= lines; });
    } else {
      // Dropped lines never arrive: the run ends when counting has stopped.
      int64_t last = -1;
      while (counted.load() != last || last <= 0) {
        last = counted.load();
        std::this_thread::sleep_for(200ms);
      }
    }
    secs += std::chrono::duration<double>(Clock::now() - t0).count();
    road.Stop();
    allocs += allocations.load(std::memory_order_relaxed) - before;
    total += static_cast<uint64_t>(counted.load());
    if (pause && counted.load() != lines) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.SetBytesProcessed(static_cast<int64_t>(total) * len);
  state.counters["counted_lines_per_s"] = static_cast<double>(total) / secs;
  state.counters["ns_per_line"] = secs * 1e9 / static_cast<double>(total);
  state.counters["counted_share"] =
      static_cast<double>(total) / static_cast<double>(lines * state.iterations());
  state.counters["allocs_per_line"] = static_cast<double>(allocs) / static_cast<double>(total);
}
BENCHMARK(BM_RoadFromStart)
    ->ArgNames({"len", "pause"})
    ->Args({120, 1})
    ->Args({40, 1})
    ->Args({120, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A line every 5 ms into an idle file; median, 90th percentile and maximum of
// write-to-count (the line read, offered, queued and counted).
void BM_SlowWriterLatency(benchmark::State& state) {
  const bool notify = state.range(0) != 0;
  constexpr int kN = 200;
  for (auto _ : state) {
    TempDir dir;
    const std::string p = dir.file("slow.log");
    WriteFile(p, "");
    std::mutex mu;
    std::vector<Clock::time_point> seen;
    std::atomic<int> checks{0};
    quellan::TailHooks hooks;
    hooks.DisableNotify = !notify;
    hooks.OnSizeCheck = [&](bool) { ++checks; };
    Road road(p, false, [&](size_t n) {
      std::lock_guard lock(mu);
      seen.insert(seen.end(), n, Clock::now());
    }, hooks);
    if (!WaitFor([&] { return checks.load() >= 2; }, 5s)) state.SkipWithError("no start");
    std::vector<Clock::time_point> wrote;
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
    auto next = Clock::now();
    for (int i = 0; i < kN; ++i) {
      std::string l = "line " + std::to_string(i) + "\n";
      wrote.push_back(Clock::now());
      if (::write(fd, l.data(), l.size()) != ssize_t(l.size())) state.SkipWithError("write");
      next += 5ms;
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
    auto count = [&] {
      std::lock_guard lock(mu);
      return seen.size();
    };
    if (!WaitFor([&] { return count() >= size_t(kN); }, 10s)) state.SkipWithError("lines missing");
    road.Stop();
    std::vector<double> lat;
    for (int i = 0; i < kN && i < int(seen.size()); ++i) {
      // Without notification the first line may wait a whole poll interval.
      if (!notify && wrote[i] <= seen[0]) continue;
      lat.push_back(Millis(seen[i] - wrote[i]));
    }
    std::sort(lat.begin(), lat.end());
    if (lat.empty()) continue;
    state.counters["median_ms"] = lat[lat.size() / 2];
    state.counters["p90_ms"] = lat[lat.size() * 9 / 10];
    state.counters["max_ms"] = lat.back();
  }
}
BENCHMARK(BM_SlowWriterLatency)
    ->ArgName("notify")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Size checks per second on a file that stays idle (the default 250 ms poll; a
// notified file is swept every 2 s).
void BM_IdleChecksPerSecond(benchmark::State& state) {
  const bool notify = state.range(0) != 0;
  for (auto _ : state) {
    TempDir dir;
    const std::string p = dir.file("idle.log");
    WriteFile(p, "one\n");
    std::atomic<int> lines{0}, checks{0};
    quellan::TailHooks hooks;
    hooks.DisableNotify = !notify;
    hooks.OnSizeCheck = [&](bool) { ++checks; };
    Road road(p, false, [&](size_t n) { lines += static_cast<int>(n); }, hooks);
    if (!WaitFor([&] { return lines.load() >= 1; }, 5s)) state.SkipWithError("line missing");
    std::this_thread::sleep_for(600ms);  // the back-off from 1 ms reaches 250 ms
    const int before = checks.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(4s);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["checks_per_s"] = (checks.load() - before) / secs;
  }
}
BENCHMARK(BM_IdleChecksPerSecond)
    ->ArgName("notify")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
