// Tests of the file tailer on real files in a temp dir: line endings, partial and
// oversized lines, truncation, rotation, deletion, transient failures, wake-ups
// and cancellation.
#include "tailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test_util.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using quellan::testing::AppendFile;
using quellan::testing::TempDir;
using quellan::testing::WaitFor;
using quellan::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// What one tailer handed out: lines (with the time each arrived), log messages,
// rotation events and size checks.
class Observed {
 public:
  void Line(std::string&& s) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(s));
    times.push_back(Clock::now());
  }
  void Log(std::string_view m) {
    std::lock_guard lock(mu);
    logs.emplace_back(m);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu);
    return lines;
  }
  std::vector<Clock::time_point> Times() const {
    std::lock_guard lock(mu);
    return times;
  }
  std::vector<std::string> Logs() const {
    std::lock_guard lock(mu);
    return logs;
  }
  size_t LineCount() const {
    std::lock_guard lock(mu);
    return lines.size();
  }
  bool WaitLines(size_t n, std::chrono::milliseconds timeout = 5s) const {
    return WaitFor([&] { return LineCount() >= n; }, timeout);
  }
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = 5s) const {
    return WaitFor(
        [&] {
          auto l = Logs();
          return std::any_of(l.begin(), l.end(),
                             [&](const std::string& m) { return m.find(text) != m.npos; });
        },
        timeout);
  }

  void Reset() {
    std::lock_guard lock(mu);
    lines.clear();
    times.clear();
    logs.clear();
    rotations = 0;
    sizeChecks = 0;
    failedSizeChecks = 0;
  }

  std::atomic<int> rotations{0};
  std::atomic<int> sizeChecks{0};
  std::atomic<int> failedSizeChecks{0};

 private:
  mutable std::mutex mu;
  std::vector<std::string> lines;        // guarded by mu
  std::vector<Clock::time_point> times;  // guarded by mu
  std::vector<std::string> logs;         // guarded by mu
};

struct RunOptions {
  bool StartAtEnd = false;
  std::chrono::nanoseconds PollInterval = 5ms;
  int64_t MaxLineBytes = 0;
  bool DisableNotify = false;
  // Run on the tailer's thread at end of file, before and after the size read.
  std::function<void()> AtEndOfFile = nullptr;
  std::function<void(bool ok)> OnSizeCheck = nullptr;
  // Replaces the collecting Emit.
  std::function<void(std::string&&)> Emit = nullptr;
};

class TailFileTest : public ::testing::Test {
 protected:
  ~TailFileTest() override { Stop(); }

  void Start(const std::string& path, RunOptions ro = {}) {
    hooks.DisableNotify = ro.DisableNotify;
    hooks.AtEndOfFile = ro.AtEndOfFile;
    hooks.OnSizeCheck = [this, extra = ro.OnSizeCheck](bool ok) {
      if (extra) extra(ok);
      if (!ok) ++seen.failedSizeChecks;
      ++seen.sizeChecks;
    };
    TailOptions to;
    to.Path = path;
    to.StartAtEnd = ro.StartAtEnd;
    to.PollInterval = ro.PollInterval;
    to.MaxLineBytes = ro.MaxLineBytes;
    if (ro.Emit) {
      to.Emit = ro.Emit;
    } else {
      to.Emit = [this](std::string&& s) { seen.Line(std::move(s)); };
    }
    to.Logf = [this](std::string_view m) { seen.Log(m); };
    to.OnRotateEvent = [this] { ++seen.rotations; };
    tailer = std::jthread(
        [this, to = std::move(to)](std::stop_token tok) mutable { TailFile(tok, std::move(to), hooks); });
  }

  void Stop() {
    if (tailer.joinable()) {
      tailer.request_stop();
      tailer.join();
    }
  }

  // Waits until the tailer has made `n` more size checks, i.e. has reached end
  // of file and come back at least n - 1 times.
  bool WaitChecks(int n, std::chrono::milliseconds timeout = 5s) {
    int base = seen.sizeChecks.load();
    return WaitFor([&] { return seen.sizeChecks.load() >= base + n; }, timeout);
  }

  // Waits until the tailer has noticed a rotation, and has reopened the path, so
  // that the next rotation is one it can see. A file renamed away is noticed as a
  // rotation event, or as a failed size check when the path is briefly missing.
  bool WaitNoticed(int before, std::chrono::milliseconds timeout = 10s) {
    return WaitFor([&] { return Noticed() > before; }, timeout) && WaitChecks(1, timeout);
  }
  int Noticed() const { return seen.rotations.load() + seen.failedSizeChecks.load(); }

  TempDir dir;
  std::string path = dir.file("app.log");
  TailHooks hooks;
  Observed seen;
  std::jthread tailer;
};

TEST(TrimNewline, StripsOnlyTrailingCRAndLF) {
  struct {
    std::string in, want;
  } cases[] = {
      {"a\n", "a"}, {"a\r\n", "a"}, {"a\r\r\n", "a"}, {"a\n\r\n\r", "a"},
      {"\n", ""},   {"", ""},       {"a\rb\n", "a\rb"}, {" a \n", " a "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string s = c.in;
    trimNewline(s);
    EXPECT_EQ(s, c.want);
  }
}

TEST_F(TailFileTest, StartAtEndVersusStart) {
  for (bool atEnd : {true, false}) {
    SCOPED_TRACE(atEnd ? "StartAtEnd" : "from start");
    WriteFile(path, "old1\nold2\n");
    Start(path, {.StartAtEnd = atEnd});
    ASSERT_TRUE(WaitChecks(1));
    AppendFile(path, "new\n");
    size_t want = atEnd ? 1 : 3;
    ASSERT_TRUE(seen.WaitLines(want));
    Stop();
    if (atEnd) {
      EXPECT_THAT(seen.Lines(), ElementsAre("new"));
    } else {
      EXPECT_THAT(seen.Lines(), ElementsAre("old1", "old2", "new"));
    }
    seen.Reset();
  }
}

TEST_F(TailFileTest, MissingFileAppearsLaterQuietlyAndHonoursStartAtEnd) {
  for (bool atEnd : {true, false}) {
    SCOPED_TRACE(atEnd ? "StartAtEnd" : "from start");
    std::string p = dir.file(atEnd ? "late-end.log" : "late-start.log");
    Start(p, {.StartAtEnd = atEnd});
    // The tailer keeps retrying the open; give it a few rounds to misbehave.
    std::this_thread::sleep_for(30ms);
    WriteFile(p, "before\n");
    ASSERT_TRUE(WaitChecks(1));  // the first open has happened
    AppendFile(p, "after\n");
    ASSERT_TRUE(seen.WaitLines(atEnd ? 1 : 2));
    Stop();
    if (atEnd) {
      EXPECT_THAT(seen.Lines(), ElementsAre("after"));
    } else {
      EXPECT_THAT(seen.Lines(), ElementsAre("before", "after"));
    }
    EXPECT_THAT(seen.Logs(), ::testing::IsEmpty());
    seen.Reset();
  }
}

TEST_F(TailFileTest, LineEndings) {
  WriteFile(path, "a\na\r\na\r\r\n\nx\ry\n");
  Start(path);
  ASSERT_TRUE(seen.WaitLines(5));
  ASSERT_TRUE(WaitChecks(2));
  EXPECT_THAT(seen.Lines(), ElementsAre("a", "a", "a", "", "x\ry"));
}

TEST_F(TailFileTest, PartialLineCompletedAcrossPolls) {
  WriteFile(path, "");
  Start(path);
  ASSERT_TRUE(WaitChecks(1));
  AppendFile(path, "abc");
  ASSERT_TRUE(WaitChecks(2));  // "abc" is held at end of file
  EXPECT_EQ(seen.LineCount(), 0u);
  AppendFile(path, "def\n");
  ASSERT_TRUE(seen.WaitLines(1));
  EXPECT_THAT(seen.Lines(), ElementsAre("abcdef"));
  // The offset shows in the truncation message: all 7 bytes were counted.
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  EXPECT_TRUE(seen.WaitLog("(size 0 < offset 7)"));
}

TEST_F(TailFileTest, OversizedPartialIsDroppedWithMarker) {
  // A complete line longer than the limit, present at the first read, is whole.
  std::string longLine(100, 'L');
  WriteFile(path, longLine + "\n");
  Start(path, {.MaxLineBytes = 10});
  ASSERT_TRUE(seen.WaitLines(1));
  ASSERT_TRUE(WaitChecks(1));

  AppendFile(path, "0123456789");  // exactly the limit: held
  ASSERT_TRUE(WaitChecks(2));
  AppendFile(path, "\n");
  ASSERT_TRUE(seen.WaitLines(2));

  AppendFile(path, "ABCDEFGHIJK");  // one byte more: dropped
  ASSERT_TRUE(seen.WaitLines(3));
  ASSERT_TRUE(WaitChecks(2));
  AppendFile(path, "xyz\n");
  ASSERT_TRUE(seen.WaitLines(4));
  ASSERT_TRUE(WaitChecks(2));
  EXPECT_THAT(seen.Lines(), ElementsAre(longLine, "0123456789",
                                        "[collector] dropped oversized partial line", "xyz"));
}

TEST_F(TailFileTest, TruncateToZeroReopensFromStart) {
  WriteFile(path, "one\ntwo\nthree\n");  // 14 bytes
  Start(path);
  ASSERT_TRUE(seen.WaitLines(3));
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  ASSERT_TRUE(seen.WaitLog("rotate/truncate detected: " + path + " (size 0 < offset 14), reopening"));
  AppendFile(path, "four\nfive\n");
  ASSERT_TRUE(seen.WaitLines(5));
  ASSERT_TRUE(WaitChecks(3));
  EXPECT_THAT(seen.Lines(), ElementsAre("one", "two", "three", "four", "five"));
  EXPECT_EQ(seen.rotations.load(), 1);
  EXPECT_THAT(seen.Logs(), ElementsAre("rotate/truncate detected: " + path +
                                       " (size 0 < offset 14), reopening"));
}

TEST_F(TailFileTest, RenameAndCreateEmptyFile) {
  WriteFile(path, "one\ntwo\n");
  Start(path);
  ASSERT_TRUE(seen.WaitLines(2));
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  WriteFile(path, "");
  // "(size 0 < offset 8)", or "(file replaced)" when the size read fell between
  // the rename and the create.
  ASSERT_TRUE(seen.WaitLog("rotate/truncate detected: " + path + " ("));
  AppendFile(path, "three\n");
  ASSERT_TRUE(seen.WaitLines(3));
  ASSERT_TRUE(WaitChecks(3));
  EXPECT_THAT(seen.Lines(), ElementsAre("one", "two", "three"));
  EXPECT_EQ(seen.rotations.load(), 1);
}

TEST_F(TailFileTest, ReplacementAlreadyLargerIsDetectedByIdentity) {
  WriteFile(path, "one\ntwo\n");
  Start(path, {.DisableNotify = true});
  ASSERT_TRUE(seen.WaitLines(2));
  // The new file is complete before it appears at the path: 20 bytes > offset 8.
  WriteFile(dir.file("next"), "new-one\nnew-two\nnew\n");
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  ASSERT_EQ(rename(dir.file("next").c_str(), path.c_str()), 0);
  ASSERT_TRUE(seen.WaitLines(5));
  ASSERT_TRUE(WaitChecks(3));
  EXPECT_THAT(seen.Lines(), ElementsAre("one", "two", "new-one", "new-two", "new"));
  EXPECT_EQ(seen.rotations.load(), 1);
  EXPECT_THAT(seen.Logs(),
              ElementsAre("rotate/truncate detected: " + path + " (file replaced), reopening"));
}

TEST_F(TailFileTest, FileLeavingThePathIsReadToItsEndFirst) {
  // Lines that reach the old file just before it leaves the path must not be
  // lost: the write and the rename or deletion come between the last read of
  // the old file and the size read.
  struct {
    const char* name;
    bool replaced;  // else deleted, and created again afterwards
  } cases[] = {{"renamed and replaced", true}, {"deleted", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = dir.file(std::string("leaving-") + (c.replaced ? "r" : "d"));
    std::string next = p + ".next";
    WriteFile(p, "one\n");
    std::atomic<bool> armed{false};
    Start(p, {.AtEndOfFile = [&] {
                if (!armed.exchange(false)) return;
                AppendFile(p, "two\n");
                if (c.replaced) {
                  WriteFile(next, "three\n");
                  ASSERT_EQ(rename(p.c_str(), (p + ".1").c_str()), 0);
                  ASSERT_EQ(rename(next.c_str(), p.c_str()), 0);
                } else {
                  ASSERT_EQ(unlink(p.c_str()), 0);
                }
              }});
    ASSERT_TRUE(seen.WaitLines(1));
    ASSERT_TRUE(WaitChecks(1));
    armed = true;
    ASSERT_TRUE(seen.WaitLines(2));
    if (!c.replaced) WriteFile(p, "three\n");
    ASSERT_TRUE(seen.WaitLines(3));
    ASSERT_TRUE(WaitChecks(3));
    Stop();
    EXPECT_THAT(seen.Lines(), ElementsAre("one", "two", "three"));
    EXPECT_EQ(seen.rotations.load(), c.replaced ? 1 : 0);
    seen.Reset();
  }
}

// Rename and create with the size read falling between the two steps: the
// path is missing for a moment, and the rotation is still counted once the new
// file is there, whether it comes by the next reopen or a later one. A file
// deleted for good is no rotation (DeletedForGoodThenRecreated).
TEST_F(TailFileTest, RenameSeenBeforeTheCreateIsStillARotation) {
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "created after a failed reopen" : "created before the reopen");
    std::string p = dir.file(late ? "late.log" : "soon.log");
    WriteFile(p, "one\n");
    std::atomic<bool> armed{false};
    Start(p, {.AtEndOfFile =
                  [&] {
                    if (!armed.load()) return;
                    AppendFile(p, "two\n");
                    ASSERT_EQ(rename(p.c_str(), (p + ".1").c_str()), 0);
                  },
              .OnSizeCheck =
                  [&](bool ok) {
                    if (!armed.exchange(false) || ok) return;
                    if (!late) WriteFile(p, "three\n");  // before the reopen one poll later
                  }});
    ASSERT_TRUE(seen.WaitLines(1));
    ASSERT_TRUE(WaitChecks(1));
    armed = true;
    ASSERT_TRUE(seen.WaitLines(2));
    if (late) {
      std::this_thread::sleep_for(30ms);  // a few reopens that find nothing
      EXPECT_EQ(seen.rotations.load(), 0);
      WriteFile(p, "three\n");
    }
    ASSERT_TRUE(seen.WaitLines(3));
    ASSERT_TRUE(WaitFor([&] { return seen.rotations.load() >= 1; }));
    ASSERT_TRUE(WaitChecks(2));
    Stop();
    EXPECT_THAT(seen.Lines(), ElementsAre("one", "two", "three"));
    EXPECT_EQ(seen.rotations.load(), 1);
    EXPECT_EQ(seen.failedSizeChecks.load(), 1);
    EXPECT_THAT(seen.Logs(), ElementsAre("rotate/truncate detected: " + p + " (file replaced), reopening"));
    seen.Reset();
  }
}

TEST_F(TailFileTest, PartialLineOutlivesRotation) {
  WriteFile(path, "one\ntw");
  Start(path);
  ASSERT_TRUE(seen.WaitLines(1));
  ASSERT_TRUE(WaitChecks(1));
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  WriteFile(path, "o\n");
  ASSERT_TRUE(seen.WaitLines(2));
  EXPECT_THAT(seen.Lines(), ElementsAre("one", "two"));
}

TEST_F(TailFileTest, DeletedForGoodThenRecreated) {
  WriteFile(path, "one\ntwo\n");
  Start(path);
  ASSERT_TRUE(seen.WaitLines(2));
  ASSERT_EQ(unlink(path.c_str()), 0);
  // The failed size check, then the reopens that find nothing, every poll.
  ASSERT_TRUE(WaitFor([&] { return seen.failedSizeChecks.load() >= 1; }));
  std::this_thread::sleep_for(30ms);
  WriteFile(path, "again\n");
  ASSERT_TRUE(seen.WaitLines(3));
  ASSERT_TRUE(WaitChecks(3));
  EXPECT_THAT(seen.Lines(), ElementsAre("one", "two", "again"));
  EXPECT_THAT(seen.Logs(), ::testing::IsEmpty());
  EXPECT_EQ(seen.failedSizeChecks.load(), 1);
}

TEST_F(TailFileTest, ReadErrorIsLoggedAndRetried) {
  // A directory opens read-only but cannot be read.
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  Start(path);
  ASSERT_TRUE(seen.WaitLog("read error " + path + ": Is a directory"));
  ASSERT_TRUE(WaitFor([&] { return seen.Logs().size() >= 2; }));  // retried
  ASSERT_EQ(rmdir(path.c_str()), 0);
  WriteFile(path, "one\n");
  ASSERT_TRUE(seen.WaitLines(1));
  EXPECT_THAT(seen.Lines(), ElementsAre("one"));
  for (const auto& m : seen.Logs()) EXPECT_EQ(m, "read error " + path + ": Is a directory");
}

TEST_F(TailFileTest, OpenErrorOtherThanMissingIsLogged) {
  // A path through a regular file fails with "Not a directory".
  WriteFile(path, "x\n");
  std::string bad = path + "/inner.log";
  Start(bad);
  ASSERT_TRUE(seen.WaitLog("open " + bad + ": Not a directory"));
  EXPECT_EQ(seen.LineCount(), 0u);
}

// A FIFO would block the open (and every read) beyond the reach of the stop
// token, and a device such as /dev/zero never ends a line: neither is followed.
TEST_F(TailFileTest, FifoAndDeviceAreRefusedAndStopStaysPrompt) {
  std::string fifo = dir.file("fifo.log"), zero = dir.file("zero.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  for (const std::string& p : {fifo, zero}) {
    SCOPED_TRACE(p);
    Start(p);
    ASSERT_TRUE(seen.WaitLog("open " + p + ": not a regular file"));
    ASSERT_TRUE(WaitFor([&] { return seen.Logs().size() >= 2; }));  // retried every poll
    auto t0 = Clock::now();
    Stop();
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(seen.LineCount(), 0u);
    seen.Reset();
  }
}

// The path is a symbolic link. The test turns it into a loop so that the size
// check fails for real, and from inside that check points it at `target`, which
// the reopen then finds.
TEST_F(TailFileTest, TransientSizeFailureReopensSameFileAtOffset) {
  struct {
    const char* name;
    bool sameFile;
    std::vector<std::string> want;
  } cases[] = {
      {"same file continues", true, {"a", "b", "c"}},
      {"other file from its start", false, {"a", "b", "x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string real = d.file("real.log"), other = d.file("other.log"), link = d.file("link.log");
    WriteFile(real, "a\nb\n");
    WriteFile(other, "x\ny\n");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    std::atomic<bool> restored{false};
    Start(link, {.OnSizeCheck = [&](bool ok) {
                   if (ok || restored.exchange(true)) return;
                   std::string good = d.file("good");
                   ASSERT_EQ(symlink(c.sameFile ? real.c_str() : other.c_str(), good.c_str()), 0);
                   ASSERT_EQ(rename(good.c_str(), link.c_str()), 0);
                 }});
    ASSERT_TRUE(seen.WaitLines(2));
    ASSERT_TRUE(WaitChecks(1));
    std::string loop = d.file("loop");
    ASSERT_EQ(symlink("loop", loop.c_str()), 0);
    ASSERT_EQ(rename(loop.c_str(), link.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return restored.load(); }));
    if (c.sameFile) AppendFile(real, "c\n");
    ASSERT_TRUE(seen.WaitLines(c.want.size()));
    ASSERT_TRUE(WaitChecks(3));
    Stop();
    EXPECT_EQ(seen.Lines(), c.want);
    EXPECT_EQ(seen.rotations.load(), 0);
    seen.Reset();
  }
}

TEST_F(TailFileTest, CancellationDuringWaitReturnsPromptly) {
  struct {
    const char* name;
    bool exists;
    bool notify;
  } cases[] = {
      {"end-of-file wait, notify", true, true},
      {"end-of-file wait, no notify", true, false},
      {"failed-open wait", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = dir.file(std::string("cancel-") + (c.exists ? "e" : "m") + (c.notify ? "n" : "p"));
    if (c.exists) WriteFile(p, "one\n");
    Start(p, {.PollInterval = 60s, .DisableNotify = !c.notify});
    if (c.exists) {
      ASSERT_TRUE(seen.WaitLines(1));
      // Backs off to the full interval after two idle polls.
      ASSERT_TRUE(WaitFor([&] { return seen.sizeChecks.load() >= 1; }));
    }
    std::this_thread::sleep_for(20ms);  // be inside the wait
    auto t0 = Clock::now();
    Stop();
    EXPECT_LT(Clock::now() - t0, 5s);
  }
}

// A slow writer's lines are emitted long before a poll interval has passed: on an
// idle file by change notification, and without it by the adaptive wait once data
// has been found. The interval is long so that the bound holds on a loaded
// machine; the delays themselves (a few milliseconds) are measured in
// bench/tailer_wakeup_bench.
TEST_F(TailFileTest, SlowWriterLinesArriveLongBeforeThePollInterval) {
  constexpr auto kInterval = 30s;
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "notify" : "adaptive wait alone");
    std::string p = dir.file(notify ? "slow-n.log" : "slow-p.log");
    // The first wait on a file without data is a whole interval, which only a
    // notification cuts short; the adaptive wait starts from a line found.
    const size_t first = notify ? 0 : 1;
    WriteFile(p, notify ? "" : "start\n");
    Start(p, {.PollInterval = kInterval, .DisableNotify = !notify});
    ASSERT_TRUE(seen.WaitLines(first));
    ASSERT_TRUE(WaitFor([&] { return seen.sizeChecks.load() >= 1; }));
    constexpr int kN = 50;
    std::vector<Clock::time_point> wrote;
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    auto next = Clock::now();
    for (int i = 0; i < kN; ++i) {
      std::string l = "line " + std::to_string(i) + "\n";
      wrote.push_back(Clock::now());
      ASSERT_EQ(::write(fd, l.data(), l.size()), ssize_t(l.size()));
      next += 5ms;
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
    ASSERT_TRUE(seen.WaitLines(first + kN, kInterval / 3));
    Stop();
    auto times = seen.Times();
    ASSERT_EQ(times.size(), first + kN);
    for (int i = 0; i < kN; ++i) {
      EXPECT_LT(times[first + i] - wrote[i], kInterval / 3) << "line " << i;
    }
    seen.Reset();
  }
}

// An idle file is still checked (the interval is the ground truth) but not in a
// tight loop; the rate itself (about four a second) is measured in
// bench/tailer_wakeup_bench.
TEST_F(TailFileTest, IdleFileIsCheckedButNotSpunOn) {
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "notify" : "adaptive wait alone");
    std::string p = dir.file(notify ? "idle-n.log" : "idle-p.log");
    WriteFile(p, "one\n");
    Start(p, {.PollInterval = 250ms, .DisableNotify = !notify});
    ASSERT_TRUE(seen.WaitLines(1));
    ASSERT_TRUE(WaitChecks(10));  // the back-off from 1 ms has reached 250 ms
    int before = seen.sizeChecks.load();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(2s);
    int checks = seen.sizeChecks.load() - before;
    auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // A wait stuck at 10 ms would make about 200 checks here.
    EXPECT_LE(checks, 20 * secs);
    EXPECT_TRUE(WaitChecks(1, 10s));
    Stop();
    seen.Reset();
  }
}

// A random mix of writes (whole lines and pieces), rename-and-create rotations,
// copy-truncate while the writer pauses, and deletion. Every line written is
// emitted once, in file order.
TEST_F(TailFileTest, RandomRotationsLoseAndRepeatNothing) {
  for (bool notify : {true, false}) {
    unsigned seed = std::random_device{}();
    SCOPED_TRACE(std::string(notify ? "notify" : "adaptive wait alone") + ", seed " +
                 std::to_string(seed));
    std::mt19937 rng(seed);
    std::string p = dir.file(notify ? "model-n.log" : "model-p.log");
    WriteFile(p, "");
    Start(p, {.DisableNotify = !notify});
    ASSERT_TRUE(WaitChecks(1));
    std::vector<std::string> want;
    int rotatedFiles = 0;
    std::string pending;  // a line being written in pieces
    auto caughtUp = [&] { return seen.WaitLines(want.size(), 10s); };
    for (int op = 0; op < 300; ++op) {
      int r = std::uniform_int_distribution<int>(0, 99)(rng);
      if (r < 60) {
        std::string chunk;
        if (!pending.empty()) {
          chunk = "-end\n";
          pending.clear();
        }
        int n = std::uniform_int_distribution<int>(1, 20)(rng);
        for (int i = 0; i < n; ++i) {
          std::string l = "L" + std::to_string(want.size()) + std::string(rng() % 80, 'x');
          want.push_back(l);
          chunk += l + "\n";
        }
        AppendFile(p, chunk);
      } else if (r < 75) {
        // Half a line now, the rest later (possibly in the next file).
        if (pending.empty()) {
          pending = "P" + std::to_string(want.size()) + "-piece";
          want.push_back(pending + "-end");
          AppendFile(p, pending);
        } else {
          AppendFile(p, "-end\n");
          pending.clear();
        }
      } else if (r < 88) {
        int before = Noticed();
        std::string old = p + "." + std::to_string(++rotatedFiles);
        ASSERT_EQ(rename(p.c_str(), old.c_str()), 0);
        WriteFile(p, "");
        ASSERT_TRUE(WaitNoticed(before)) << seen.rotations.load() << " " << seen.failedSizeChecks.load() << " " << seen.sizeChecks.load() << ::testing::PrintToString(seen.Logs()) << system(("ls -li " + dir.path()).c_str());
      } else if (r < 95) {
        // A copy-truncate would cut a pending line; an empty file has nothing to cut.
        if (!pending.empty() || std::filesystem::file_size(p) == 0) continue;
        ASSERT_TRUE(caughtUp());
        int before = Noticed();
        std::filesystem::copy_file(p, p + ".copy", std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(truncate(p.c_str(), 0), 0);
        ASSERT_TRUE(WaitNoticed(before));
      } else {
        if (!pending.empty()) continue;
        ASSERT_TRUE(caughtUp());
        int before = Noticed();
        ASSERT_EQ(unlink(p.c_str()), 0);
        ASSERT_TRUE(WaitFor([&] { return Noticed() > before; }, 10s));
        WriteFile(p, "");
        ASSERT_TRUE(WaitChecks(1));
      }
      if (op % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
    }
    if (!pending.empty()) AppendFile(p, "-end\n");
    ASSERT_TRUE(caughtUp());
    ASSERT_TRUE(WaitChecks(3));
    Stop();
    EXPECT_EQ(seen.Lines(), want);
    seen.Reset();
  }
}

// Debian's logrotate, in its two common modes, against a file being followed.
TEST_F(TailFileTest, RealLogrotateCreateAndCopytruncate) {
  const char* logrotate = "/usr/sbin/logrotate";
  if (access(logrotate, X_OK) != 0) GTEST_SKIP() << "logrotate is not installed";
  for (std::string mode : {"create", "copytruncate"}) {
    SCOPED_TRACE(mode);
    TempDir d;
    std::string log = d.file("app.log"), conf = d.file("logrotate.conf"), state = d.file("state");
    WriteFile(conf, log + " {\n  rotate 20\n  " + mode + "\n  missingok\n  nocompress\n}\n");
    ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
    WriteFile(log, "");
    Start(log);
    std::vector<std::string> want;
    for (int round = 0; round < 8; ++round) {
      std::string chunk;
      for (int i = 0; i < 200; ++i) {
        want.push_back(mode + " round " + std::to_string(round) + " line " + std::to_string(i));
        chunk += want.back() + "\n";
        if (i % 50 == 49) {
          AppendFile(log, chunk);
          chunk.clear();
        }
      }
      // The writer pauses for the rotation; copytruncate loses whatever is
      // written between the copy and the truncation, so wait for the reader too.
      if (mode == "copytruncate") {
        ASSERT_TRUE(seen.WaitLines(want.size(), 10s));
      }
      int before = Noticed();
      std::string cmd = std::string(logrotate) + " -f -s '" + state + "' '" + conf + "' 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      ASSERT_TRUE(WaitNoticed(before));
    }
    ASSERT_TRUE(seen.WaitLines(want.size(), 10s));
    ASSERT_TRUE(WaitChecks(3));
    Stop();
    EXPECT_EQ(seen.Lines(), want);
    // Every rotation is one event, also when "create" is seen between its
    // rename and its create.
    EXPECT_EQ(seen.rotations.load(), 8);
    EXPECT_TRUE(std::filesystem::exists(log + ".8"));
    seen.Reset();
  }
}

}  // namespace
}  // namespace quellan
