// The tailer's own reading rate: a large file read from its start into a
// counting Emit, in lines/s and bytes/s, with heap allocations per line.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <stop_token>
#include <string>

#include "reader/reader.h"

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

// Every heap allocation in the process is counted, so the figure per line
// includes whatever the reader, the line and the callback cost.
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

// A file of `lines` lines, each `len` bytes with its line feed, written once per
// (lines, len) and removed at exit.
std::string benchFile(int64_t lines, int64_t len) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("quellan-tailer-bench-" + std::to_string(getpid()) + "-" +
                       std::to_string(len) + ".log"))
                         .string();
  if (std::filesystem::exists(path)) return path;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::string line;
  for (int64_t i = 0; i < lines; ++i) {
    line = "2024-05-01T12:00:00Z INFO GET /api/items/" + std::to_string(i) + " 200 12ms ";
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

void BM_TailFromStart(benchmark::State& state) {
  const int64_t len = state.range(0);
  const int64_t lines = (240LL << 20) / len;  // about 240 MiB
  const std::string path = benchFile(lines, len);
  uint64_t allocs = 0, total = 0;
  for (auto _ : state) {
    std::stop_source stop;
    int64_t count = 0;
    quellan::TailOptions o;
    o.Path = path;
    o.PollInterval = std::chrono::milliseconds(50);
    // Takes the line as the line queue does, so its text is allocated anew for
    // every line, as in the process.
    o.Emit = [&](std::string&& line) {
      std::string taken = std::move(line);
      benchmark::DoNotOptimize(taken.data());
      if (++count == lines) stop.request_stop();
    };
    uint64_t before = allocations.load(std::memory_order_relaxed);
    quellan::TailFile(stop.get_token(), std::move(o));
    allocs += allocations.load(std::memory_order_relaxed) - before;
    total += static_cast<uint64_t>(count);
    if (count != lines) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.SetBytesProcessed(static_cast<int64_t>(total) * len);
  state.counters["allocs_per_line"] = static_cast<double>(allocs) / static_cast<double>(total);
}
BENCHMARK(BM_TailFromStart)->Arg(120)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
