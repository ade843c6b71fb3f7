/*
 * Checks the metrics registry from outside: the tests build one with NewMetrics, feed it
 * increments, tallies and series points, then judge it by the values in a snapshot. Most
 * comparisons take a whole map or vector, so a stray key fails them as surely as a wrong count.
 * The ranking, HTTP class and map copy helpers are also called directly. The lock tests at the end
 * start threads: one holds the read side itself to prove that a waiting writer goes first, the
 * other mixes writers and readers and compares exact totals once all have joined.
 */
#include "pipeline/metrics.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <thread>

#include "classify/tally.h"
#include "pipeline/documents.h"
#include "test_util.h"

namespace quellan {

// Reaches the registry's lock so a test can hold the read side itself.
class MetricsTestPeer {
 public:
  // Returns a reference to the registry's own lock, so holding it in a test really does hold up
  // the registry's methods.
  static pthread_rwlock_t& Lock(Metrics& m) { return m.mu; }
};

namespace {

using namespace std::chrono_literals;
using quellan::testing::WaitFor;
using Clock = std::chrono::system_clock;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

::quellan::Snapshot snap(const Metrics& m, int64_t topN = 8) {
  return m.Snapshot("id", "host", "ep", topN);
}

// Floored to whole seconds like the snapshot's times, so that a value stamped between two calls
// lies between their results, both ends included.
int64_t unixSeconds() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// nsec is added to sec, so a time before the epoch is given as the lower second plus a positive
// part: (-1, 500'000'000) is -0.5 s. The cast is needed where the clock's tick is coarser than a
// nanosecond.
Clock::time_point unixTime(int64_t sec, int64_t nsec = 0) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

// ---- Registry ----

TEST(Metrics, FreshRegistryHasEmptySnapshot) {
  auto m = NewMetrics({});
  // The bound is floored because NowUnix holds whole seconds: with its fraction kept, a snapshot
  // taken within the same second would seem to come too early.
  const auto before =
      std::chrono::floor<std::chrono::seconds>(Clock::now()).time_since_epoch().count();
  const auto s = m->Snapshot("c<1>", "h\xff", "http://x", 8);
  const auto after =
      std::chrono::floor<std::chrono::seconds>(Clock::now()).time_since_epoch().count();
  EXPECT_EQ(s.CollectorID, "c<1>");
  EXPECT_EQ(s.Hostname, "h\xff");
  EXPECT_EQ(s.Endpoint, "http://x");
  EXPECT_TRUE(s.Counters.empty());
  EXPECT_TRUE(s.Levels.empty());
  EXPECT_TRUE(s.HTTP.empty());
  // An empty list and no list are different answers: with topN 8 and no keywords the list is
  // present but empty, with topN 0 it is absent.
  ASSERT_TRUE(s.TopErrors.has_value());
  EXPECT_TRUE(s.TopErrors->empty());
  EXPECT_TRUE(s.Series.empty());
  EXPECT_EQ(s.UptimeSeconds, 0u);
  EXPECT_GE(s.NowUnix, before);
  EXPECT_LE(s.NowUnix, after);
  EXPECT_FALSE(snap(*m, 0).TopErrors.has_value());
}

TEST(Metrics, NewMetricsFallbacks) {
  // A step or capacity of zero or less falls back to 5 s and 240, while the smallest positive
  // values, 1 ns and 1, are kept as given.
  struct {
    SeriesWindow in;
    std::chrono::nanoseconds step;
    int64_t capacity;
  } cases[] = {
      {{0ns, 0}, 5s, 240},
      {{-1s, -3}, 5s, 240},
      {{2s, 10}, 2s, 10},
      {{1ns, 1}, 1ns, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    auto m = NewMetrics(c.in);
    EXPECT_EQ(m->Window().Step, c.step);
    EXPECT_EQ(m->Window().Capacity, c.capacity);
    // Pushes five points more than fit, at seconds 0 to capacity + 4, so the last must be capacity
    // + 4. The window is bounded by the number of points, not by their times: these are one second
    // apart whatever the step.
    for (int64_t i = 0; i < c.capacity + 5; ++i) m->PushSeriesPoint(unixTime(i), nullptr);
    const auto s = snap(*m);
    ASSERT_EQ(static_cast<int64_t>(s.Series.size()), c.capacity);
    EXPECT_EQ(s.Series.back().TsUnix, c.capacity + 4);
  }
}

TEST(Metrics, NamedIncrementsCreateOnlyTheirOwnKey) {
  struct {
    // A pointer to member lets one loop drive all the named increments. Each gets a fresh registry
    // and is called with 1 and then 2, so the 3 shows that the amounts are added, neither replaced
    // nor counted as calls.
    void (Metrics::*inc)(uint64_t);
    std::string_view name;
  } cases[] = {
      {&Metrics::IncLines, "lines_total"},
      {&Metrics::IncParseErrors, "parse_errors_total"},
      {&Metrics::IncDroppedLines, "dropped_lines_total"},
      {&Metrics::IncRotate, "rotate_events_total"},
      {&Metrics::IncBatchesSent, "batches_sent_total"},
      {&Metrics::IncBatchesFailed, "batches_failed_total"},
      {&Metrics::IncBatchDropped, "batches_dropped_total"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = NewMetrics({});
    ((*m).*c.inc)(1);
    ((*m).*c.inc)(2);
    const auto s = snap(*m);
    EXPECT_EQ(s.Counters, (CountMap{{std::string(c.name), 3}}));
    EXPECT_TRUE(s.Levels.empty());
    EXPECT_TRUE(s.HTTP.empty());
  }
}

TEST(Metrics, LevelAbsentUntilFirstIncrementEvenWithZero) {
  auto m = NewMetrics({});
  m->IncLevel("INFO", 1);
  EXPECT_EQ(snap(*m).Levels, (CountMap{{"INFO", 1}}));
  m->IncLevel("WARN", 0);  // a zero increment still marks the key as seen
  m->IncLevel("INFO", 4);
  EXPECT_EQ(snap(*m).Levels, (CountMap{{"INFO", 5}, {"WARN", 0}}));
  EXPECT_EQ(snap(*m).Levels.count("ERROR"), 0u);
}

// Covers both edges of each class. Codes of zero or less leave the map empty, and positive codes
// outside 100 to 599 go to "other". The helper is compared only for codes that are counted.
TEST(Metrics, HTTPClassesAtTheirBounds) {
  struct {
    int64_t code;
    const char* cls;  // nullptr: nothing counted
  } cases[] = {
      {-5, nullptr},
      {0, nullptr},
      {1, "other"},
      {99, "other"},
      {100, "1xx"},
      {199, "1xx"},
      {200, "2xx"},
      {299, "2xx"},
      {300, "3xx"},
      {399, "3xx"},
      {400, "4xx"},
      {499, "4xx"},
      {500, "5xx"},
      {599, "5xx"},
      {600, "other"},
      {1000, "other"},
      {std::numeric_limits<int64_t>::max(), "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto m = NewMetrics({});
    m->IncHTTP(c.code, 2);
    if (c.cls == nullptr) {
      EXPECT_TRUE(snap(*m).HTTP.empty());
    } else {
      EXPECT_EQ(httpBucket(c.code), c.cls);
      EXPECT_EQ(snap(*m).HTTP, (CountMap{{c.cls, 2}}));
    }
  }
}

// Repeats within one call count separately, and both overloads feed the same counts: "timeout"
// gets 2 from one vector, "refused" gets 1 from the vector and 1 from the span. The tie at 2 is
// then ordered by key.
TEST(Metrics, ErrorKeywordsCountEveryElement) {
  auto m = NewMetrics({});
  m->IncErrKW(std::vector<std::string>{});
  m->IncErrKW(std::span<const std::string_view>{});
  EXPECT_TRUE(snap(*m).TopErrors->empty());

  m->IncErrKW(std::vector<std::string>{"timeout", "timeout", "refused"});
  const std::string_view more[] = {"refused", "panic"};
  m->IncErrKW(more);
  EXPECT_EQ(*snap(*m).TopErrors, (std::vector<KV>{{"refused", 2}, {"timeout", 2}, {"panic", 1}}));
  // Keywords are never rendered as counters.
  EXPECT_TRUE(snap(*m).Counters.empty());
}

TEST(Metrics, CountsWrapAtTheTopOfTheRange) {
  auto m = NewMetrics({});
  m->IncLines(kMax);
  EXPECT_EQ(snap(*m).Counters.at("lines_total"), kMax);
}

TEST(Metrics, FullWindowRollsOldestOut) {
  auto m = NewMetrics({});
  for (int64_t i = 0; i < 240; ++i) {
    // The count equals the point's index, so the map's content tells which point it belongs to
    // after the window has moved.
    CountMap c{{"INFO", static_cast<uint64_t>(i)}};
    m->PushSeriesPoint(unixTime(1000 + i), &c);
  }
  const auto full = snap(*m);
  ASSERT_EQ(full.Series.size(), 240u);
  // This is the shared pointer, not the map. The later comparison is therefore one of addresses
  // and would fail if a snapshot or the rolling of the window copied the map.
  const auto secondPoint = full.Series[1].Counts;

  m->PushSeriesPoint(unixTime(5000), nullptr);
  const auto s = snap(*m);
  ASSERT_EQ(s.Series.size(), 240u);
  EXPECT_EQ(s.Series.front().TsUnix, 1001);
  EXPECT_EQ(s.Series.front().Counts, secondPoint);  // the very same map, not a copy
  EXPECT_EQ(s.Series.back().TsUnix, 5000);
  // Stops before the last point, which was pushed without a map. The point at second 1000 has
  // gone, so index 0 is second 1001 with count 1, and index 238 is second 1239 with count 239.
  for (size_t i = 0; i + 1 < s.Series.size(); ++i) {
    EXPECT_EQ(s.Series[i].TsUnix, static_cast<int64_t>(1001 + i));
    EXPECT_EQ(s.Series[i].Counts->at("INFO"), 1 + i);
  }
}

TEST(Metrics, PointsKeepWholeSecondsAndAPresentMap) {
  auto m = NewMetrics({});
  CountMap empty;
  m->PushSeriesPoint(unixTime(100, 999'999'999), nullptr);
  m->PushSeriesPoint(unixTime(101, 500'000'000), &empty);
  // Tells floor from truncation towards zero, which would put this point in second 0.
  m->PushSeriesPoint(unixTime(-1, 500'000'000), nullptr);  // -0.5 s lies in second -1
  const auto s = snap(*m);
  ASSERT_EQ(s.Series.size(), 3u);
  EXPECT_EQ(s.Series[0].TsUnix, 100);
  EXPECT_EQ(s.Series[1].TsUnix, 101);
  EXPECT_EQ(s.Series[2].TsUnix, -1);
  for (const auto& p : s.Series) {
    ASSERT_NE(p.Counts, nullptr);
    EXPECT_TRUE(p.Counts->empty());
  }
}

TEST(Metrics, PointIsACopyAndOutlivesTheWindow) {
  auto m = NewMetrics({1s, 2});
  CountMap interval{{"ERROR", 3}};
  m->PushSeriesPoint(unixTime(1), &interval);
  interval["ERROR"] = 99;
  interval["INFO"] = 1;
  const auto early = snap(*m);
  ASSERT_EQ(early.Series.size(), 1u);
  EXPECT_EQ(*early.Series[0].Counts, (CountMap{{"ERROR", 3}}));

  // Seconds 2 to 5 pass through a window of two, which leaves 4 and 5.
  for (int i = 2; i < 6; ++i) m->PushSeriesPoint(unixTime(i), &interval);
  EXPECT_EQ(snap(*m).Series.front().TsUnix, 4);
  // The first point has left the window but the early snapshot still holds it.
  EXPECT_EQ(early.Series[0].TsUnix, 1);
  EXPECT_EQ(*early.Series[0].Counts, (CountMap{{"ERROR", 3}}));
  // One owner means that the registry dropped its reference when the point rolled out, so old maps
  // are freed once the snapshots holding them are gone.
  EXPECT_EQ(early.Series[0].Counts.use_count(), 1);
}

TEST(Metrics, SnapshotCarriesLatenciesAndTheLastDelivery) {
  auto m = NewMetrics({});
  Snapshot s = snap(*m);
  EXPECT_EQ(s.Latency, LatencySummary{});
  // Zero stands for no delivery yet. IncBatchesSent sets the time, which is why the clock is read
  // just before that call.
  EXPECT_EQ(s.LastSentUnix, 0);
  LineTally t;
  for (uint64_t ms = 1; ms <= 100; ++ms) t.Latency.Record(ms);
  m->ApplyTally(t);
  m->ApplyTally(t);  // merged, not replaced
  const int64_t before = unixSeconds();
  m->IncBatchesSent(1);
  s = snap(*m);
  // 99 shares its bucket with 98, whose middle is 98.
  EXPECT_EQ(s.Latency, (LatencySummary{200, 10100, 100, 50, 90, 98}));
  EXPECT_EQ(s.LatencyAtMost[6], 200u) << "all at most 100 ms";
  EXPECT_EQ(s.LatencyAtMost[5], 100u) << "half at most 50 ms";
  EXPECT_GE(s.LastSentUnix, before);
  EXPECT_LE(s.LastSentUnix, unixSeconds());
  EXPECT_EQ(s.Counters.at("batches_sent_total"), 1u);
  m->IncBatchesFailed(1);
  EXPECT_EQ(snap(*m).LastSentUnix, s.LastSentUnix) << "a failed batch is no delivery";
}

TEST(Metrics, PointsKeepTheirHTTPClassesAndLatencies) {
  auto m = NewMetrics({});
  CountMap levels{{"INFO", 2}}, http{{"2xx", 2}};
  const LatencySummary lat{2, 30, 20, 10, 20, 20};
  m->PushSeriesPoint(std::chrono::system_clock::now(), &levels, &http, lat);
  http["5xx"] = 9;  // the caller's map stays the caller's
  m->PushSeriesPoint(std::chrono::system_clock::now(), &levels);
  Snapshot s = snap(*m);
  ASSERT_EQ(s.Series.size(), 2u);
  ASSERT_NE(s.Series[0].HTTP, nullptr);
  EXPECT_EQ(*s.Series[0].HTTP, (CountMap{{"2xx", 2}}));
  EXPECT_EQ(s.Series[0].Latency, lat);
  // A missing HTTP map stays null, unlike missing level counts, which become an empty map. Code
  // that reads points must check HTTP before using it.
  EXPECT_EQ(s.Series[1].HTTP, nullptr);
  EXPECT_EQ(s.Series[1].Latency, LatencySummary{});
}

// Checks both directions: later increments don't reach a snapshot already taken, and changing a
// snapshot doesn't reach the registry.
TEST(Metrics, SnapshotIsPrivate) {
  auto m = NewMetrics({});
  m->IncLevel("INFO", 1);
  auto s = snap(*m);
  m->IncLevel("INFO", 1);
  m->IncLevel("WARN", 1);
  EXPECT_EQ(s.Levels, (CountMap{{"INFO", 1}}));
  s.Levels["INFO"] = 50;
  EXPECT_EQ(snap(*m).Levels, (CountMap{{"INFO", 2}, {"WARN", 1}}));
}

TEST(Metrics, UptimeIsTruncatedToWholeSeconds) {
  // The registry's start lies between before and built, and its snapshot between t0 and t1. The
  // true uptime is thus at least t0 - built and at most t1 - before, however slowly the test runs.
  // At about 1.6 s both bounds truncate to 1, and a rounded 2 would fail.
  const auto before = std::chrono::steady_clock::now();
  auto m = NewMetrics({});
  const auto built = std::chrono::steady_clock::now();
  // Wait until at least 1.5 s have passed: rounding would then give 2.
  ASSERT_TRUE(WaitFor([&] { return std::chrono::steady_clock::now() - built >= 1500ms; }, 10s));
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t up = snap(*m).UptimeSeconds;
  const auto t1 = std::chrono::steady_clock::now();
  const auto lo = std::chrono::duration_cast<std::chrono::seconds>(t0 - built).count();
  const auto hi = std::chrono::duration_cast<std::chrono::seconds>(t1 - before).count();
  EXPECT_GE(up, static_cast<uint64_t>(lo));
  EXPECT_LE(up, static_cast<uint64_t>(hi));
  EXPECT_GE(up, 1u);
}

// Higher counts come first. A cut can fall inside a tie: with k = 2, "panic" stays and "timeout"
// goes, though both have 5. A k of zero or less gives no value even for an empty map, while a k
// beyond the size gives all there is.
TEST(TopK, OrderAndCut) {
  const CountMap m{{"timeout", 5}, {"panic", 5}, {"refused", 7}, {"oom", 1}};
  struct {
    CountMap in;
    int64_t k;
    std::optional<std::vector<KV>> want;
  } cases[] = {
      {m, 2, std::vector<KV>{{"refused", 7}, {"panic", 5}}},
      {m, 3, std::vector<KV>{{"refused", 7}, {"panic", 5}, {"timeout", 5}}},
      {m, 8, std::vector<KV>{{"refused", 7}, {"panic", 5}, {"timeout", 5}, {"oom", 1}}},
      {m, 1, std::vector<KV>{{"refused", 7}}},
      {m, 0, std::nullopt},
      {m, -1, std::nullopt},
      {m, std::numeric_limits<int64_t>::min(), std::nullopt},
      {{}, 8, std::vector<KV>{}},
      {{}, 0, std::nullopt},
      {m, std::numeric_limits<int64_t>::max(),
       std::vector<KV>{{"refused", 7}, {"panic", 5}, {"timeout", 5}, {"oom", 1}}},
      // Ties go by key as unsigned bytes: a prefix first, "Z" before "_" before
      // "a", and any byte >= 0x80 after ASCII.
      {{{"ab", 1}, {"a", 1}, {"_", 1}, {"Z", 1}, {"\xc3\xa9", 1}, {"9", 1}},
       8,
       std::vector<KV>{{"9", 1}, {"Z", 1}, {"_", 1}, {"a", 1}, {"ab", 1}, {"\xc3\xa9", 1}}},
      {{{"x", 0}, {"y", kMax}}, 8, std::vector<KV>{{"y", kMax}, {"x", 0}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(topK(cases[i].in, cases[i].k), cases[i].want);
  }
}

TEST(CopyMap, AbsentOrEmptyGivesEmpty) {
  EXPECT_TRUE(copyMap(nullptr).empty());
  const CountMap empty;
  EXPECT_TRUE(copyMap(&empty).empty());
  const CountMap m{{"a", 1}, {"b", 2}};
  EXPECT_EQ(copyMap(&m), m);
}

// ---- The lock ----

// The kernel's view of what a thread is doing: the number of the system call
// it is blocked in, or -1.
long blockedSyscall(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  // The kernel writes the word "running" for a thread that isn't blocked, so reading a number
  // fails, as it does when the file can't be opened.
  if (!(f >> nr)) return -1;
  return nr;
}

// Whether a thread is blocked in futex(2), under either of its numbers: 32-bit
// targets with a 64-bit time_t have futex_time64 beside (or instead of) futex.
bool blockedInFutex(pid_t tid) {
  // Read once, so that both comparisons judge the same moment.
  const long nr = blockedSyscall(tid);
#ifdef SYS_futex
  if (nr == SYS_futex) return true;
#endif
#ifdef SYS_futex_time64
  if (nr == SYS_futex_time64) return true;
#endif
  return false;
}

TEST(MetricsLock, WaitingWriterKeepsOutLaterReaders) {
  auto m = NewMetrics({});
  pthread_rwlock_t& mu = MetricsTestPeer::Lock(*m);

  // This thread keeps the read side until both others are known to wait. The order matters: the
  // writer must be queued before the later reader starts, or that reader could share the lock and
  // miss the increment.
  ASSERT_EQ(pthread_rwlock_rdlock(&mu), 0);  // the first reader
  std::thread writer([&] { m->IncLines(1); });
  // Once the writer waits, the lock refuses further readers; with a lock that
  // prefers readers this never happens and the wait fails.
  const bool writerQueued = WaitFor(
      [&] {
        // The try form returns at once, where a plain read lock could deadlock behind the queued
        // writer, which itself waits for this thread. A successful try is undone straight away, so
        // that no extra hold keeps the writer out.
        if (pthread_rwlock_tryrdlock(&mu) != 0) return true;
        pthread_rwlock_unlock(&mu);
        return false;
      },
      10s);
  EXPECT_TRUE(writerQueued);

  std::atomic<pid_t> readerTid{0};
  std::atomic<bool> readerDone{false};
  ::quellan::Snapshot late;
  std::thread reader([&] {
    // The kernel's thread id is the one used under /proc. No thread here has id 0, so 0 means that
    // the reader hasn't started.
    readerTid = gettid();
    late = snap(*m);
    readerDone = true;
  });
  // Let the later reader reach the lock and block on it.
  ASSERT_TRUE(WaitFor([&] { return readerTid != 0; }, 10s));
  EXPECT_TRUE(WaitFor([&] { return blockedInFutex(readerTid); }, 10s));
  EXPECT_FALSE(readerDone);

  pthread_rwlock_unlock(&mu);
  writer.join();
  // The join also makes the plain variable late readable here without a lock.
  reader.join();
  // The later reader got in only after the writer: it sees the increment.
  EXPECT_EQ(late.Counters, (CountMap{{"lines_total", 1}}));
}

TEST(MetricsLock, ConcurrentIncrementsLoseNothing) {
  auto m = NewMetrics({1s, 16});
  constexpr int kWriters = 6;
  constexpr int kReaders = 3;
  constexpr int kRounds = 5000;
  static const std::string_view levels[] = {"INFO", "WARN", "ERROR"};

  std::atomic<int> writersLeft{kWriters};
  std::atomic<bool> readerSawRegression{false};
  std::atomic<uint64_t> snapshotsTaken{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The index is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, w] {
      CountMap interval;
      for (int i = 0; i < kRounds; ++i) {
        m->IncLines(1);
        m->IncLevel(levels[i % 3], 1);
        m->IncHTTP(i % 2 ? 200 : 503, 1);
        const std::string_view kws[] = {"timeout", w % 2 ? "refused" : "panic"};
        m->IncErrKW(kws);
        if (i % 2 == 0) m->IncBatchesSent(1);
        ++interval["INFO"];
        if (i % 100 == 0) {
          m->PushSeriesPoint(Clock::now(), &interval);
          // The registry has its own copy of the map, so clearing this one leaves the pushed point
          // alone.
          interval.clear();
        }
      }
      --writersLeft;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      uint64_t last = 0;
      // The body runs before the condition is tested, so each reader takes a snapshot even if the
      // writers have already finished.
      do {
        const auto s = snap(*m);
        const auto it = s.Counters.find("lines_total");
        const uint64_t now = it == s.Counters.end() ? 0 : it->second;
        // Writers only add, so within one reader the line count may stand still or grow, but a
        // lower value would mean a torn or stale read.
        if (now < last) readerSawRegression = true;
        last = now;
        // The documents read the shared point maps without the lock.
        if (r == 0) (void)EncodeSnapshotDocument(s);
        if (r == 1) (void)PromText(m->Snapshot("a", "b", "c", 8));
        if (r == 2) (void)JSONPreviewBatch(m->Snapshot("a", "b", "c", 8));
        ++snapshotsTaken;
      } while (writersLeft > 0);
    });
  }
  for (auto& t : threads) t.join();

  const auto s = snap(*m);
  // 6 writers times 5000 rounds is 30000. Because the rounds are even in number, whatever
  // alternates by round comes to exactly half, 15000. So do "panic" and "refused", each used by
  // three of the six writers.
  constexpr uint64_t total = uint64_t(kWriters) * kRounds;
  EXPECT_FALSE(readerSawRegression);
  EXPECT_GT(snapshotsTaken.load(), 0u);
  EXPECT_EQ(s.Counters, (CountMap{{"lines_total", total}, {"batches_sent_total", total / 2}}));
  uint64_t levelSum = 0;
  for (const auto& [k, v] : s.Levels) levelSum += v;
  EXPECT_EQ(levelSum, total);
  // Rounds 0, 3, ... 4998 use "INFO". That is 5000 / 3 rounded up, 1667 per writer and 10002 in
  // all.
  EXPECT_EQ(s.Levels.at("INFO"), uint64_t(kWriters) * ((kRounds + 2) / 3));
  EXPECT_EQ(s.HTTP, (CountMap{{"2xx", total / 2}, {"5xx", total / 2}}));
  EXPECT_EQ(*s.TopErrors,
            (std::vector<KV>{{"timeout", total}, {"panic", total / 2}, {"refused", total / 2}}));
  // Each writer pushes 50 points, 300 together, far more than the 16 that the window keeps.
  EXPECT_EQ(s.Series.size(), 16u);
}

}  // namespace
}  // namespace quellan
