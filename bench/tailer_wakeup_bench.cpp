// How promptly the tailer wakes: the delay from write to emit for a slow writer,
// the size checks an idle file costs per second, and what a burst after a quiet
// spell does to a modest queue. Each runs once and reports its figures as
// counters; the unit tests check the same behaviour only with generous bounds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/queue.h"
#include "reader/reader.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quellan::testing::TempDir;
using quellan::testing::WaitFor;
using quellan::testing::WriteFile;

// One tailer on `path` with a 250 ms poll interval, counting its size checks.
struct Tailer {
  Tailer(const std::string& path, bool notify, std::function<void(std::string&&)> emit) {
    hooks.DisableNotify = !notify;
    hooks.OnSizeCheck = [this](bool) { ++checks; };
    quellan::TailOptions o;
    o.Path = path;
    o.PollInterval = 250ms;
    o.Emit = std::move(emit);
    o.Logf = [](std::string_view) {};
    thread = std::jthread([this, o = std::move(o)](std::stop_token tok) mutable {
      quellan::TailFile(tok, std::move(o), hooks);
    });
  }
  bool WaitChecks(int n) {
    int base = checks.load();
    return WaitFor([&] { return checks.load() >= base + n; }, 5s);
  }
  quellan::TailHooks hooks;
  std::atomic<int> checks{0};
  std::jthread thread;
};

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A line every 5 ms into a file whose end-of-file wait had backed off; median and
// 90th percentile of write-to-emit, counted from the first line seen (without
// notification the first may wait one full interval).
void BM_SlowWriterLatency(benchmark::State& state) {
  const bool notify = state.range(0) != 0;
  constexpr int kN = 200;
  for (auto _ : state) {
    TempDir dir;
    const std::string p = dir.file("slow.log");
    WriteFile(p, "");
    std::mutex mu;
    std::vector<Clock::time_point> seen;
    Tailer t(p, notify, [&](std::string&&) {
      std::lock_guard lock(mu);
      seen.push_back(Clock::now());
    });
    if (!t.WaitChecks(2)) state.SkipWithError("tailer did not start");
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
    t.thread.request_stop();
    t.thread.join();
    std::vector<double> lat;
    for (int i = 0; i < kN && i < int(seen.size()); ++i) {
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

// Size checks per second on a file that stays idle, once the wait has backed off
// (the interval is 250 ms, so about four).
void BM_IdleChecksPerSecond(benchmark::State& state) {
  const bool notify = state.range(0) != 0;
  for (auto _ : state) {
    TempDir dir;
    const std::string p = dir.file("idle.log");
    WriteFile(p, "one\n");
    std::atomic<int> lines{0};
    Tailer t(p, notify, [&](std::string&&) { ++lines; });
    if (!WaitFor([&] { return lines.load() >= 1; }, 5s)) state.SkipWithError("line missing");
    std::this_thread::sleep_for(600ms);  // the back-off from 1 ms reaches 250 ms
    const int before = t.checks.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(2s);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["checks_per_s"] = (t.checks.load() - before) / secs;
  }
}
BENCHMARK(BM_IdleChecksPerSecond)
    ->ArgName("notify")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// After a quiet spell, 200,000 lines at 200,000 lines/s into a queue of 5,000
// drained at up to 1,000,000 lines/s: the lines the full queue refused.
void BM_BurstAfterIdle(benchmark::State& state) {
  constexpr int kLines = 200'000;
  constexpr int kWriteRate = 200'000;
  constexpr int kDrainRate = 1'000'000;
  for (auto _ : state) {
    TempDir dir;
    const std::string p = dir.file("burst.log");
    WriteFile(p, "");
    quellan::BoundedQueue<std::string> q(5000);
    std::atomic<int> drops{0}, taken{0};
    Tailer t(p, true, [&](std::string&& s) {
      if (!q.Offer(s)) ++drops;
    });
    std::jthread consumer([&](std::stop_token tok) {
      const auto t0 = Clock::now();
      std::vector<std::string> out;
      int next = 0;
      while (!tok.stop_requested() && next + drops.load() < kLines) {
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        const int64_t allowed = static_cast<int64_t>(secs * kDrainRate) - next;
        if (allowed < 1) {
          std::this_thread::sleep_for(100us);
          continue;
        }
        out.clear();
        q.ReceiveBulk(tok, out, static_cast<size_t>(std::min<int64_t>(allowed, 1000)),
                      Clock::now() + 10ms);
        next += static_cast<int>(out.size());
        taken = next;
      }
    });
    t.WaitChecks(3);
    std::this_thread::sleep_for(400ms);  // the wait backs off to the full interval

    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
    const auto t0 = Clock::now();
    int written = 0;
    std::string chunk;
    while (written < kLines) {
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      const int due = std::min(kLines, static_cast<int>(secs * kWriteRate));
      chunk.clear();
      for (; written < due; ++written)
        chunk += "line " + std::to_string(written) + " GET /index.html 200 12ms padding-padding\n";
      if (!chunk.empty() && ::write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size()))
        state.SkipWithError("write");
      std::this_thread::sleep_for(200us);
    }
    ::close(fd);
    if (!WaitFor([&] { return taken.load() + drops.load() >= kLines; }, 60s))
      state.SkipWithError("lines missing");
    consumer.request_stop();
    state.counters["lines"] = taken.load();
    state.counters["dropped"] = drops.load();
  }
}
BENCHMARK(BM_BurstAfterIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
