// Tests of the file reader on real files in a temp dir: line endings, partial and
// oversized lines, truncation, rotation, deletion, transient failures, wake-ups
// and cancellation. The edge cases run on two roads: the one-path TailFile, and
// the agent's own (FollowFiles with coalescing, its batches offered through a
// LineFeed into the line queue and taken off it as the aggregator does).
#include "reader/reader.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pipeline/metrics.h"
#include "reader/offer.h"
#include "reader/state.h"
#include "reader_fixture.h"
#include "test_util.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using quellan::testing::AppendFile;
using quellan::testing::ReadFile;
using quellan::testing::TempDir;
using quellan::testing::WaitFor;
using quellan::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

using namespace reader_testing;

// The unit runs of the random tests are brief; tests/load/reader_seeds_test.cpp
// runs them at full length over many seeds.
constexpr int kQuickRotationOps = 60;
constexpr int kQuickModelOps = 50;

INSTANTIATE_TEST_SUITE_P(Roads, TailFileTest, ::testing::Values(Road::kTailFile, Road::kAgent),
                         roadName);

TEST(TrimmedLine, StripsOnlyTrailingCRAndLF) {
  struct {
    std::string in, want;
  } cases[] = {
      {"a\n", "a"}, {"a\r\n", "a"}, {"a\r\r\n", "a"},   {"a\n\r\n\r", "a"},
      {"\n", ""},   {"", ""},       {"a\rb\n", "a\rb"}, {" a \n", " a "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimmedLine(c.in), c.want);
  }
}

TEST_P(TailFileTest, StartAtEndVersusStart) {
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

// The reader leaves the access time of a file it may open with O_NOATIME (one
// of its own) alone, where a plain read on the same file system moves it
// (relatime too moves an access time older than the modification time).
TEST_P(TailFileTest, ReadingLeavesTheAccessTimeOfAnOwnFileAlone) {
  WriteFile(path, "one\ntwo\n");
  auto ageAccessTime = [&] {
    const struct timespec ts[2] = {{std::time(nullptr) - 3 * 86400, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  };
  auto accessTime = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_atim.tv_sec;
  };
  ageAccessTime();
  const auto aged = accessTime();
  (void)ReadFile(path);
  if (accessTime() == aged) GTEST_SKIP() << "reads do not update access times on this mount";

  ageAccessTime();
  const auto before = accessTime();
  Start(path);
  ASSERT_TRUE(seen.WaitLines(2));
  AppendFile(path, "three\n");
  ASSERT_TRUE(seen.WaitLines(3));
  Stop();
  EXPECT_THAT(seen.Lines(), ElementsAre("one", "two", "three"));
  EXPECT_EQ(accessTime(), before);
}

TEST_P(TailFileTest, MissingFileAppearsLaterQuietlyAndHonoursStartAtEnd) {
  for (bool atEnd : {true, false}) {
    SCOPED_TRACE(atEnd ? "StartAtEnd" : "from start");
    std::string p = dir.file(atEnd ? "late-end.log" : "late-start.log");
    std::atomic<int> opens{0};
    hooks.OnOpen = [&](bool) { ++opens; };
    Start(p, {.StartAtEnd = atEnd});
    // The tailer keeps retrying the open; let it fail a few rounds.
    ASSERT_TRUE(WaitFor([&] { return opens.load() >= 3; }));
    // Whole when it appears, as a writer that renames its file into place
    // makes it: created empty and written after, the reader may take it at its
    // empty end, and "before" would then be read under StartAtEnd too.
    WriteFile(p + ".tmp", "before\n");
    ASSERT_EQ(rename((p + ".tmp").c_str(), p.c_str()), 0);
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
    hooks.OnOpen = nullptr;
    seen.Reset();
  }
}

TEST_P(TailFileTest, LineEndings) {
  WriteFile(path, "a\na\r\na\r\r\n\nx\ry\n");
  Start(path);
  ASSERT_TRUE(seen.WaitLines(5));
  ASSERT_TRUE(WaitChecks(2));
  EXPECT_THAT(seen.Lines(), ElementsAre("a", "a", "a", "", "x\ry"));
}

TEST_P(TailFileTest, PartialLineCompletedAcrossPolls) {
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

TEST_P(TailFileTest, OversizedPartialIsDroppedWithMarker) {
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

TEST_P(TailFileTest, TruncateToZeroReopensFromStart) {
  WriteFile(path, "one\ntwo\nthree\n");  // 14 bytes
  Start(path);
  ASSERT_TRUE(seen.WaitLines(3));
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  ASSERT_TRUE(
      seen.WaitLog("rotate/truncate detected: " + path + " (size 0 < offset 14), reopening"));
  AppendFile(path, "four\nfive\n");
  ASSERT_TRUE(seen.WaitLines(5));
  ASSERT_TRUE(WaitChecks(3));
  EXPECT_THAT(seen.Lines(), ElementsAre("one", "two", "three", "four", "five"));
  EXPECT_EQ(seen.rotations.load(), 1);
  EXPECT_THAT(seen.Logs(), ElementsAre("rotate/truncate detected: " + path +
                                       " (size 0 < offset 14), reopening"));
}

TEST_P(TailFileTest, RenameAndCreateEmptyFile) {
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

TEST_P(TailFileTest, ReplacementAlreadyLargerIsDetectedByIdentity) {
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

TEST_P(TailFileTest, FileLeavingThePathIsReadToItsEndFirst) {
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
// file is there, whether it comes by the next poll or a later one, with the
// size form of the message when the new file is shorter than the offset. A file
// deleted for good is no rotation (DeletedForGoodThenRecreated).
TEST_P(TailFileTest, RenameSeenBeforeTheCreateIsStillARotation) {
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "created after a failed reopen" : "created before the reopen");
    std::string p = dir.file(late ? "late.log" : "soon.log");
    WriteFile(p, "one\n");
    std::atomic<bool> armed{false}, renamed{false};
    Start(p, {.AtEndOfFile =
                  [&] {
                    if (!armed.exchange(false)) return;
                    AppendFile(p, "two\n");
                    ASSERT_EQ(rename(p.c_str(), (p + ".1").c_str()), 0);
                    renamed = true;
                  },
              .OnSizeCheck =
                  [&](bool ok) {
                    if (!renamed.exchange(false) || ok) return;
                    if (!late) WriteFile(p, "three\n");  // before the next poll
                  }});
    ASSERT_TRUE(seen.WaitLines(1));
    ASSERT_TRUE(WaitChecks(1));
    armed = true;
    ASSERT_TRUE(seen.WaitLines(2));
    if (late) {
      std::this_thread::sleep_for(30ms);  // a few reopens that find nothing
      EXPECT_EQ(seen.rotations.load(), 0);
      WriteFile(p + ".tmp", "three\n");  // whole when it appears
      ASSERT_EQ(rename((p + ".tmp").c_str(), p.c_str()), 0);
    }
    ASSERT_TRUE(seen.WaitLines(3));
    ASSERT_TRUE(WaitFor([&] { return seen.rotations.load() >= 1; }));
    ASSERT_TRUE(WaitChecks(2));
    Stop();
    EXPECT_THAT(seen.Lines(), ElementsAre("one", "two", "three"));
    EXPECT_EQ(seen.rotations.load(), 1);
    EXPECT_GE(seen.failedSizeChecks.load(), 1);
    EXPECT_THAT(seen.Logs(),
                ElementsAre("rotate/truncate detected: " + p + " (size 6 < offset 8), reopening"));
    seen.Reset();
  }
}


// An unfinished line stays with its file while the file is read on after a
// rotation, so a writer that finishes it there loses nothing; the held bytes of
// a file let go complete the path's next line.
TEST_P(TailFileTest, PartialLineStaysWithItsFileAfterRotation) {
  WriteFile(path, "one\ntw");
  Start(path);
  ASSERT_TRUE(seen.WaitLines(1));
  ASSERT_TRUE(WaitChecks(1));
  const std::string old = path + ".1";
  ASSERT_EQ(rename(path.c_str(), old.c_str()), 0);
  WriteFile(path, "three\n");
  ASSERT_TRUE(seen.WaitLines(2));
  AppendFile(old, "o\n");
  ASSERT_TRUE(seen.WaitLines(3));
  EXPECT_THAT(seen.Lines(), ElementsAre("one", "three", "two"));

  // Left unfinished, the rotated file is let go once it has been quiet.
  AppendFile(old, "fo");
  ASSERT_TRUE(WaitChecks(2));
  PassReadOn();
  ASSERT_TRUE(WaitFor([&] { return !holdsOpen(old); }));
  AppendFile(path, "ur\n");
  ASSERT_TRUE(seen.WaitLines(4));
  EXPECT_THAT(seen.Lines(), ElementsAre("one", "three", "two", "four"));
}

TEST_P(TailFileTest, DeletedForGoodThenRecreated) {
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

// Anything but a regular file at the path is refused with one log line and
// looked at again every poll, and so is any failure that repeats.
TEST_P(TailFileTest, RefusedAndFailingPathsAreLoggedOnceAndRetried) {
  std::atomic<int> opens{0};
  hooks.OnOpen = [&](bool) { ++opens; };
  struct {
    const char* name;
    std::function<std::string(const std::string&)> make;  // returns the path to follow
    const char* want;                                     // the one log line after the path
  } cases[] = {
      {"directory",
       [](const std::string& p) {
         EXPECT_EQ(mkdir(p.c_str(), 0755), 0);
         return p;
       },
       ": not a regular file"},
      {"fifo",
       [](const std::string& p) {
         EXPECT_EQ(mkfifo(p.c_str(), 0644), 0);
         return p;
       },
       ": not a regular file"},
      {"device",
       [](const std::string& p) {
         EXPECT_EQ(symlink("/dev/zero", p.c_str()), 0);
         return p;
       },
       ": not a regular file"},
      {"through a file",
       [](const std::string& p) {
         WriteFile(p, "x\n");
         return p + "/inner.log";
       },
       ": Not a directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = c.make(dir.file("refused-" + std::to_string(n++)));
    std::string want = "open " + p + c.want;
    int before = opens.load();
    Start(p);
    ASSERT_TRUE(seen.WaitLog(want));
    ASSERT_TRUE(WaitFor([&] { return opens.load() >= before + 5; }));  // retried every poll
    auto t0 = Clock::now();
    Stop();
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_THAT(seen.Logs(), ElementsAre(want));
    EXPECT_EQ(seen.LineCount(), 0u);
    seen.Reset();
  }
  hooks.OnOpen = nullptr;
}

// The directory at the path makes way for a file, which is read; a directory
// there again is logged again, once, also when it takes the file's place
// between a read that found lines and the size check after it.
TEST_P(TailFileTest, RefusedPathIsReadOnceItIsAFile) {
  struct {
    const char* name;
    bool inTheStep;  // the swap comes from inside the reader's end-of-file step
    std::vector<std::string> want;
  } cases[] = {
      {"after the read", false, {"one"}},
      {"between a read and its size check", true, {"one", "two"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.file(c.inTheStep ? "in-step.log" : "after.log");
    const std::string refused = "open " + p + ": not a regular file";
    auto swap = [p] {
      ASSERT_EQ(unlink(p.c_str()), 0);
      ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    };
    // Every turn of the reader on the path: an open attempt or a size check.
    std::atomic<int> turns{0};
    // 1: append a line at the next end of file; 2: swap at the one after,
    // whose read has found that line.
    std::atomic<int> stage{0};
    hooks.OnOpen = [&](bool) { ++turns; };
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    Start(p, {.AtEndOfFile =
                  [&] {
                    if (stage == 1) {
                      AppendFile(p, "two\n");
                      stage = 2;
                    } else if (stage == 2) {
                      swap();
                      stage = 3;
                    }
                  },
              .OnSizeCheck = [&](bool) { ++turns; }});
    ASSERT_TRUE(seen.WaitLog(refused));
    ASSERT_EQ(rmdir(p.c_str()), 0);
    WriteFile(p, "one\n");
    ASSERT_TRUE(seen.WaitLines(1));
    if (c.inTheStep) {
      ASSERT_TRUE(WaitChecks(1));
      stage = 1;
    } else {
      swap();
    }
    ASSERT_TRUE(WaitFor([&] { return seen.Logs().size() >= 2; }))
        << ::testing::PrintToString(seen.Logs());
    // Several more turns on the refused path log nothing more.
    const int base = turns.load();
    ASSERT_TRUE(WaitFor([&] { return turns.load() >= base + 5; }));
    Stop();
    EXPECT_EQ(seen.Lines(), c.want);
    EXPECT_THAT(seen.Logs(), ElementsAre(refused, refused));
    hooks.OnOpen = nullptr;
    seen.Reset();
  }
}

// The path is a symbolic link. The test turns it into a loop so that the size
// check fails for real, and from inside that check points it at `target`, which
// the reopen then finds.
TEST_P(TailFileTest, TransientSizeFailureReopensSameFileAtOffset) {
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

TEST_P(TailFileTest, CancellationDuringWaitReturnsPromptly) {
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
    std::string p = dir.file(std::string("cancel-") + (c.exists ? "e" : "m") +
                             (c.notify ? "n" : "p"));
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
// bench/reader_bench.
TEST_P(TailFileTest, SlowWriterLinesArriveLongBeforeThePollInterval) {
  constexpr auto kInterval = 30s;
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "notify" : "adaptive wait alone");
    if (notify && quellan::testing::InotifyOffForTests()) continue;  // a rule of notification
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
// tight loop: once the back-off from a found line has reached the interval, the
// checks come about one an interval; the rate itself is measured in
// bench/reader_bench.
TEST_P(TailFileTest, IdleFileIsCheckedButNotSpunOn) {
  constexpr auto kInterval = 100ms;
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "notify" : "adaptive wait alone");
    std::string p = dir.file(notify ? "idle-n.log" : "idle-p.log");
    std::mutex mu;
    std::vector<Clock::time_point> checks;  // guarded by mu
    auto gaps = [&](size_t from) {
      std::lock_guard lock(mu);
      std::vector<Clock::duration> out;
      for (size_t i = from + 1; i < checks.size(); ++i) out.push_back(checks[i] - checks[i - 1]);
      return out;
    };
    WriteFile(p, "one\n");
    Start(p, {.PollInterval = kInterval,
              .DisableNotify = !notify,
              .OnSizeCheck = [&](bool) {
                std::lock_guard lock(mu);
                checks.push_back(Clock::now());
              }});
    ASSERT_TRUE(seen.WaitLines(1));
    // The back-off from 1 ms has come within a factor of two of the interval.
    size_t settled = 0;
    ASSERT_TRUE(WaitFor([&] {
      auto g = gaps(0);
      if (g.empty() || g.back() < kInterval / 2) return false;
      settled = g.size();
      return true;
    }));
    constexpr size_t kGaps = 5;
    ASSERT_TRUE(WaitFor([&] { return gaps(settled).size() >= kGaps; }));
    Stop();
    auto g = gaps(settled);
    Clock::duration sum{};
    for (size_t i = 0; i < kGaps; ++i) sum += g[i];
    // A wait stuck at the 10 ms (or 1 ms) busy wait would come well below.
    EXPECT_GE(sum / kGaps, kInterval / 4)
        << std::chrono::duration_cast<std::chrono::milliseconds>(sum).count() << " ms for "
        << kGaps << " checks";
    seen.Reset();
  }
}

// A random mix of writes, rotations, copy-truncates and deletions loses and
// repeats nothing (TailFileTest::RandomRotations), one brief run for each way
// of waiting.
TEST_P(TailFileTest, RandomRotationsLoseAndRepeatNothing) {
  for (bool notify : {true, false}) {
    const unsigned seed = TestSeed();
    SCOPED_TRACE(std::string(notify ? "notify" : "adaptive wait alone") + ", seed " +
                 std::to_string(seed) + " (QUELLAN_SEED repeats it)");
    RandomRotations(notify, seed, kQuickRotationOps);
    if (HasFatalFailure()) return;
  }
}

// Debian's logrotate, in its two common modes, against a file being followed.
TEST_P(TailFileTest, RealLogrotateCreateAndCopytruncate) {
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
    ASSERT_TRUE(WaitChecks(1));  // the file is open before the first rotation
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

namespace quellan {
namespace {

// ---------------------------------------------------------------------------
// Never letting go too early

// A file that leaves its path for a while and comes back is the same file: it
// continues at its offset instead of being read again from its start.
TEST_P(TailFileTest, FileBrieflyLeavingItsPathContinuesAtOffset) {
  struct {
    const char* name;
    std::function<void(const std::string&dir, const std::string&file)> leave, back;
    bool needsNonRoot;
  } cases[] = {
      {"file renamed away and back",
       [](const std::string&, const std::string& f) {
         ASSERT_EQ(rename(f.c_str(), (f + ".away").c_str()), 0);
       },
       [](const std::string&, const std::string& f) {
         ASSERT_EQ(rename((f + ".away").c_str(), f.c_str()), 0);
       },
       false},
      {"directory renamed away and back",
       [](const std::string& d, const std::string&) {
         ASSERT_EQ(rename(d.c_str(), (d + ".away").c_str()), 0);
       },
       [](const std::string& d, const std::string&) {
         ASSERT_EQ(rename((d + ".away").c_str(), d.c_str()), 0);
       },
       false},
      {"directory permission removed",
       [](const std::string& d, const std::string&) { ASSERT_EQ(chmod(d.c_str(), 0), 0); },
       [](const std::string& d, const std::string&) { ASSERT_EQ(chmod(d.c_str(), 0755), 0); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNonRoot && geteuid() == 0) continue;  // root reads through any permission
    std::string d = dir.file(std::string("leave-") + std::to_string(&c - cases));
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    std::string f = d + "/app.log";
    std::string first, second;
    for (int i = 0; i < 100; ++i) first += "first " + std::to_string(i) + "\n";
    for (int i = 0; i < 100; ++i) second += "second " + std::to_string(i) + "\n";
    WriteFile(f, first);
    Start(f);
    ASSERT_TRUE(seen.WaitLines(100));
    int failedBefore = seen.failedSizeChecks.load();
    c.leave(d, f);
    // Away for several polls, each of which fails to read the path's size.
    ASSERT_TRUE(WaitFor([&] { return seen.failedSizeChecks.load() >= failedBefore + 5; }));
    c.back(d, f);
    ASSERT_TRUE(WaitChecks(3));
    AppendFile(f, second);
    ASSERT_TRUE(seen.WaitLines(200));
    ASSERT_TRUE(WaitChecks(5));
    Stop();
    EXPECT_EQ(seen.LineCount(), 200u);
    EXPECT_EQ(seen.rotations.load(), 0);
    EXPECT_THAT(seen.Logs(), ::testing::IsEmpty());
    seen.Reset();
  }
}

// logrotate in create mode while the application goes on writing to the
// renamed file until it reopens its log: those lines are read, once.
TEST_P(TailFileTest, LateWriterAfterLogrotateCreateLosesNothing) {
  const char* logrotate = "/usr/sbin/logrotate";
  if (access(logrotate, X_OK) != 0) GTEST_SKIP() << "logrotate is not installed";
  std::string conf = dir.file("logrotate.conf"), state = dir.file("state");
  WriteFile(conf, path + " {\n  rotate 5\n  create\n  missingok\n  nocompress\n}\n");
  ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto writeLines = [](int wfd, const std::string& tag) {
    std::string chunk;
    for (int i = 0; i < 100; ++i) chunk += tag + " " + std::to_string(i) + "\n";
    ASSERT_EQ(::write(wfd, chunk.data(), chunk.size()), ssize_t(chunk.size()));
  };
  Start(path);
  writeLines(fd, "before");
  ASSERT_TRUE(seen.WaitLines(100));
  std::string cmd = std::string(logrotate) + " -f -s '" + state + "' '" + conf + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  ASSERT_TRUE(WaitFor([&] { return seen.rotations.load() == 1; }));
  ASSERT_TRUE(WaitChecks(3));
  writeLines(fd, "late");  // still the old descriptor: the renamed file
  ::close(fd);
  fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);  // the application reopens
  ASSERT_GE(fd, 0);
  writeLines(fd, "after");
  ::close(fd);
  ASSERT_TRUE(seen.WaitLines(300));
  ASSERT_TRUE(WaitChecks(5));
  Stop();
  auto lines = seen.Lines();
  EXPECT_EQ(lines.size(), 300u);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end()) << "a line read twice";
  EXPECT_EQ(seen.rotations.load(), 1);
}

// A copy-truncate under a writer without O_APPEND leaves a sparse run of NUL
// bytes: it is skipped as one oversized line instead of being gathered whole.
TEST_P(TailFileTest, SparseHoleIsSkippedNotGathered) {
  // Bytes up to the limit are still one line, emitted whole.
  const std::string big(15 << 20, 'x');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string head = "a\n" + big + "\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), ssize_t(head.size()));
  ASSERT_EQ(::pwrite(fd, "b\nc\n", 4, 40 << 20), 4);
  ::close(fd);
  Start(path);
  ASSERT_TRUE(seen.WaitLines(4, 20s));
  ASSERT_TRUE(WaitChecks(2, 20s));
  EXPECT_THAT(seen.Lines(),
              ElementsAre("a", big, "[collector] dropped oversized partial line", "c"));
}

// A procfs file reads as size 0 while it has content; the size test would
// take it for truncated at every poll.
TEST_P(TailFileTest, FileWithoutSizeIsReadOnce) {
  const std::string proc = "/proc/self/limits";
  std::string content = ReadFile(proc);
  size_t want = std::count(content.begin(), content.end(), '\n');
  ASSERT_GT(want, 0u);
  Start(proc);
  ASSERT_TRUE(seen.WaitLines(want));
  ASSERT_TRUE(WaitChecks(10));
  Stop();
  EXPECT_EQ(seen.LineCount(), want);
  EXPECT_EQ(seen.rotations.load(), 0);
  EXPECT_THAT(seen.Logs(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quellan

namespace quellan {
namespace {

// ---------------------------------------------------------------------------
// Patterns, through the reader loop the process runs

TEST(MatchPath, ShellRulesAndDoubleStar) {
  struct {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"/l/*.log", "/l/a.log", true},
      {"/l/*.log", "/l/.a.log", false},   // a leading period is matched only by a period
      {"/l/*.log", "/l/d/a.log", false},  // '*' stays within one element
      {"/l/a?.log", "/l/ab.log", true},
      {"/l/[ab].log", "/l/b.log", true},
      {"/l/[!ab].log", "/l/b.log", false},
      {"/l/**/a.log", "/l/a.log", true},
      {"/l/**/a.log", "/l/x/y/z/a.log", true},
      {"/l/**/a.log", "/l/.hidden/a.log", false},
      {"/l/**", "/l/x/y", true},
      {"/l/**/*.log", "/l/x/b.txt", false},
      {"/l/x**/a.log", "/l/xy/a.log", true},  // not a whole element: an ordinary '*'
      {"/l/x**/a.log", "/l/x/y/a.log", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.path);
    EXPECT_EQ(matchPath(c.pattern, c.path), c.want);
  }
  EXPECT_TRUE(isPattern("/var/log/*.log"));
  EXPECT_TRUE(isPattern("/var/log/a?.log"));
  EXPECT_TRUE(isPattern("/var/log/[ab].log"));
  EXPECT_FALSE(isPattern("/var/log/app.log"));
}


TEST(FollowFiles, PatternFollowsEachMatchingFileOnce) {
  TempDir d;
  WriteFile(d.file("a.log"), "a-old\n");
  WriteFile(d.file("b.txt"), "b-old\n");
  WriteFile(d.file("skip.log"), "skip-old\n");
  FollowOptions o;
  o.Entries = {d.file("*.log"), d.file("a.lo[g]")};  // two patterns naming one file
  o.Exclude = {"skip*"};
  o.StartAtEnd = true;
  Follow f(o);
  ASSERT_TRUE(f.WaitState(d.file("a.log"), "reading"));

  AppendFile(d.file("a.log"), "a1\n");
  ASSERT_TRUE(f.seen.WaitLines(1));
  // Created later: read from its beginning.
  WriteFile(d.file("c.log"), "c1\n");
  ASSERT_TRUE(f.seen.WaitLines(2));
  // Renamed to a name that still matches: the same file, not read again.
  ASSERT_EQ(rename(d.file("c.log").c_str(), d.file("c2.log").c_str()), 0);
  ASSERT_TRUE(f.WaitState(d.file("c2.log"), "reading"));
  AppendFile(d.file("c2.log"), "c2\n");
  ASSERT_TRUE(f.seen.WaitLines(3));
  // Renamed out of the pattern: read on for a while, then forgotten.
  ASSERT_EQ(rename(d.file("a.log").c_str(), d.file("a.log.1").c_str()), 0);
  ASSERT_TRUE(f.WaitState(d.file("a.log.1"), "draining"));
  AppendFile(d.file("a.log.1"), "a2\n");
  ASSERT_TRUE(f.seen.WaitLines(4));
  AppendFile(d.file("b.txt"), "never\n");
  AppendFile(d.file("skip.log"), "never\n");
  f.Clock().Advance(6s);  // past the read-on
  ASSERT_TRUE(WaitFor(
      [&] {
        auto files = f.table->Files();
        return std::none_of(files.begin(), files.end(),
                            [&](const FileStatus& s) { return s.Path == d.file("a.log.1"); });
      },
      15s));
  AppendFile(d.file("a.log.1"), "too late\n");
  WriteFile(d.file("z.log"), "z1\n");
  ASSERT_TRUE(f.seen.WaitLines(5));
  ASSERT_TRUE(f.WaitState(d.file("z.log"), "reading"));
  f.Stop();
  EXPECT_THAT(f.seen.Lines(), ElementsAre("a1", "c1", "c2", "a2", "z1"));
  EXPECT_THAT(f.seen.Logs(), ::testing::IsEmpty());
  // The second pattern matches nothing now.
  auto files = f.table->Files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Path, d.file("a.lo[g]"));
  EXPECT_EQ(files[0].State, "waiting");
  EXPECT_EQ(files[1].Path, d.file("c2.log"));
  EXPECT_EQ(files[1].Lines, 2u);
  EXPECT_EQ(files[1].Offset, 6);
  EXPECT_EQ(files[1].Pattern, d.file("*.log"));
  EXPECT_EQ(files[2].Path, d.file("z.log"));
  EXPECT_EQ(f.table->Followed(), 2u);
  EXPECT_EQ(f.table->Waiting(), 1u);
}

TEST(FollowFiles, DoubleStarFindsFilesAtAnyDepthAndNewDirectories) {
  TempDir d;
  ASSERT_TRUE(std::filesystem::create_directories(d.file("x/y")));
  WriteFile(d.file("app.log"), "top\n");
  WriteFile(d.file("x/y/app.log"), "deep\n");
  FollowOptions o;
  o.Entries = {d.file("**/app.log")};
  Follow f(o);
  ASSERT_TRUE(f.seen.WaitLines(2));
  ASSERT_TRUE(std::filesystem::create_directories(d.file("new/dir")));
  WriteFile(d.file("new/dir/app.log"), "later\n");
  ASSERT_TRUE(f.seen.WaitLines(3));
  f.Stop();
  auto lines = f.seen.Lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, ElementsAre("deep", "later", "top"));
}

TEST(FollowFiles, MaxFilesLeavesTheRestOutWithOneLogLine) {
  TempDir d;
  for (int i = 0; i < 5; ++i) WriteFile(d.file("f" + std::to_string(i) + ".log"), "line\n");
  FollowOptions o;
  o.Entries = {d.file("*.log")};
  o.MaxFiles = 3;
  Follow f(o);
  ASSERT_TRUE(f.seen.WaitLines(3));
  ASSERT_TRUE(f.seen.WaitLog("max_files 3 reached: 2 matching files left out"));
  WriteFile(d.file("f5.log"), "line\n");
  ASSERT_TRUE(f.seen.WaitLog("max_files 3 reached: 3 matching files left out"));
  f.Stop();
  EXPECT_EQ(f.seen.LineCount(), 3u);
  EXPECT_EQ(f.seen.Logs().size(), 2u);
}

FollowSet followSet(std::vector<std::string> entries, bool startAtEnd = false) {
  FollowSet s;
  s.Entries = std::move(entries);
  s.StartAtEnd = startAtEnd;
  s.PollInterval = 5ms;
  return s;
}

// The pattern the file table lists `path` under; empty when it is not listed.
std::string listedUnder(const FileTable& t, const std::string& path) {
  for (const auto& f : t.Files())
    if (f.Path == path && f.State == "reading") return f.Pattern;
  return "";
}

// A new entry set on the running loop: the entry that stays keeps its offset
// and its unfinished line; the removed one's file is closed at once and never
// read again; the added one is read from its start.
TEST(FollowFilesUpdate, KeptEntryReadsOnRemovedIsClosedAddedIsRead) {
  TempDir d;
  const std::string a = d.file("a.log"), b = d.file("b.log"), c = d.file("c.log");
  WriteFile(a, "a1\npart");
  WriteFile(b, "b1\n");
  WriteFile(c, "c-old\n");
  auto control = std::make_shared<FollowControl>();
  FollowOptions o;
  o.Entries = {a, b};
  o.Control = control;
  Follow f(o);
  ASSERT_TRUE(f.seen.WaitLines(2));
  ASSERT_TRUE(WaitFor([&] { return holdsOpen(a) && holdsOpen(b); }));

  ASSERT_TRUE(control->Update(followSet({c, a})));
  EXPECT_FALSE(holdsOpen(b));
  AppendFile(b, "b-late\n");
  AppendFile(a, "ial\n");
  ASSERT_TRUE(f.seen.WaitLines(4));
  ASSERT_TRUE(f.WaitState(c, "reading"));
  AppendFile(c, "c1\n");
  AppendFile(a, "a2\n");
  ASSERT_TRUE(f.seen.WaitLines(6));
  ASSERT_TRUE(WaitFor([&] {
    auto files = f.table->Files();
    return files.size() == 2 && files[0].Path == a && files[0].Lines == 3;
  }));
  f.Stop();
  std::vector<std::string> ofA, rest;
  for (const auto& l : f.seen.Lines()) (l[0] == 'a' || l == "partial" ? ofA : rest).push_back(l);
  EXPECT_THAT(ofA, ElementsAre("a1", "partial", "a2"));
  EXPECT_THAT(rest, ::testing::UnorderedElementsAre("b1", "c-old", "c1"));
  auto files = f.table->Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Offset, 14);  // "a1\npartial\na2\n"
  EXPECT_EQ(files[1].Path, c);
  EXPECT_THAT(f.seen.Logs(), ::testing::IsEmpty());
}

// The start rule of a set applies to the entries it adds, literal paths and
// patterns alike; the entries that stay are not read again.
TEST(FollowFilesUpdate, AddedEntriesTakeTheStartRuleOfTheirSet) {
  TempDir d;
  const std::string a = d.file("a.log"), c = d.file("c.log"), e = d.file("e.txt"),
                    g = d.file("g.dat");
  WriteFile(a, "a-old\n");
  WriteFile(c, "c-old\n");
  WriteFile(e, "e-old\n");
  WriteFile(g, "g-old\n");
  auto control = std::make_shared<FollowControl>();
  FollowOptions o;
  o.Entries = {a};
  o.Control = control;
  Follow f(o);
  ASSERT_TRUE(f.seen.WaitLines(1));

  ASSERT_TRUE(control->Update(followSet({a, c, d.file("*.txt")}, true)));
  ASSERT_TRUE(f.WaitState(c, "reading"));
  ASSERT_TRUE(f.WaitState(e, "reading"));
  AppendFile(c, "c-new\n");
  AppendFile(e, "e-new\n");
  ASSERT_TRUE(f.seen.WaitLines(3));
  ASSERT_TRUE(control->Update(followSet({a, c, d.file("*.txt"), d.file("*.dat")}, false)));
  ASSERT_TRUE(f.seen.WaitLines(4));
  AppendFile(a, "a-new\n");
  ASSERT_TRUE(f.seen.WaitLines(5));
  f.Stop();
  EXPECT_THAT(f.seen.Lines(),
              ::testing::UnorderedElementsAre("a-old", "c-new", "e-new", "g-old", "a-new"));
}

// A file that a remaining or an added entry also names stays followed across
// the change: it is neither read again nor does it lose its unfinished line.
TEST(FollowFilesUpdate, FileOfARemovedEntryThatAnotherNamesStaysFollowed) {
  TempDir d;
  const std::string app = d.file("app.log"), other = d.file("other.log");
  WriteFile(app, "x1\npar");
  WriteFile(other, "o1\n");
  auto control = std::make_shared<FollowControl>();
  FollowOptions o;
  o.Entries = {app, d.file("o*.log")};
  o.Control = control;
  Follow f(o);
  ASSERT_TRUE(f.seen.WaitLines(2));
  ASSERT_TRUE(f.WaitState(other, "reading"));

  struct Step {
    std::vector<std::string> entries;
    std::string append;   // to app.log
    std::string appWant;  // the entry app.log is listed under then
    std::string otherWant;
  } steps[] = {
      // The literal path goes; a pattern added with it matches the file.
      {{d.file("*.log")}, "t", d.file("*.log"), d.file("*.log")},
      // The pattern goes; the literal path comes back, and another pattern
      // still matches the other file.
      {{app, d.file("oth*.log")}, "ia", app, d.file("oth*.log")},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.appWant);
    ASSERT_TRUE(control->Update(followSet(st.entries, false)));
    EXPECT_TRUE(holdsOpen(app));
    AppendFile(app, st.append);
    ASSERT_TRUE(WaitFor([&] {
      return listedUnder(*f.table, app) == st.appWant &&
             listedUnder(*f.table, other) == st.otherWant;
    })) << listedUnder(*f.table, app)
        << " " << listedUnder(*f.table, other);
  }
  AppendFile(app, "l\n");
  AppendFile(other, "o2\n");
  ASSERT_TRUE(f.seen.WaitLines(4));
  // The last entry set drops the other file: closed, never read again.
  ASSERT_TRUE(control->Update(followSet({app}, false)));
  EXPECT_FALSE(holdsOpen(other));
  AppendFile(other, "o-late\n");
  AppendFile(app, "x2\n");
  ASSERT_TRUE(f.seen.WaitLines(5));
  f.Stop();
  EXPECT_THAT(f.seen.Lines(), ::testing::UnorderedElementsAre("x1", "o1", "partial", "o2", "x2"));
}

TEST(FollowFilesUpdate, AnUpdateAfterTheLoopEndedOrOnAStoppedTokenReturnsFalse) {
  TempDir d;
  auto control = std::make_shared<FollowControl>();
  FollowOptions o;
  o.Entries = {d.file("a.log")};
  o.Control = control;
  {
    Follow f(o);
    ASSERT_TRUE(f.WaitState(d.file("a.log"), "waiting"));
    EXPECT_TRUE(control->Update(followSet({d.file("b.log")})));
    ASSERT_TRUE(f.WaitState(d.file("b.log"), "waiting"));
  }
  EXPECT_FALSE(control->Update(followSet({d.file("c.log")})));
  // A loop that never started: the wait ends with the caller's token.
  auto idle = std::make_shared<FollowControl>();
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(idle->Update(followSet({d.file("c.log")}), stop.get_token()));
  stopper.join();
}

// The lines of `tag` numbered from..from+n-1, long enough that 100 of them
// fill a fingerprint.
std::string numberedLines(const std::string& tag, int from, int n) {
  std::string out;
  for (int i = from; i < from + n; ++i) out += tag + " line " + std::to_string(i) + " of the run\n";
  return out;
}

// How many file table entries name `path`.
size_t entriesFor(const FileTable& t, const std::string& path) {
  auto files = t.Files();
  return static_cast<size_t>(std::count_if(files.begin(), files.end(),
                                           [&](const FileStatus& f) { return f.Path == path; }));
}

// Lines that arrived more than once, for a failure's message.
std::string repeated(const std::vector<std::string>& lines) {
  std::map<std::string, int> n;
  for (const auto& l : lines) ++n[l];
  std::string out;
  for (const auto& [l, k] : n)
    if (k > 1) out += l + " x" + std::to_string(k) + "\n";
  return out.substr(0, 2000);
}

// A file named by a literal path and by a pattern is one file, from the start
// (the pattern's scan runs before the literal path has opened its file) and
// across entry sets that add and remove either: each line once, one entry.
TEST(FollowFilesIdentity, LiteralAndPatternNamingOneFileReadItOnce) {
  TempDir d;
  const std::string app = d.file("app.log");
  WriteFile(app, numberedLines("start", 0, 1000));
  auto control = std::make_shared<FollowControl>();
  FollowOptions o;
  o.Entries = {app, d.file("*.log")};
  o.Control = control;
  Follow f(o);
  ASSERT_TRUE(f.seen.WaitLines(1000));
  ASSERT_TRUE(WaitFor([&] { return entriesFor(*f.table, app) == 1; })) << entriesFor(*f.table, app);
  const std::vector<std::vector<std::string>> sets = {
      {d.file("*.log")}, {d.file("*.log"), app}, {app}, {app, d.file("*.log")}};
  size_t written = 1000;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(control->Update(followSet(sets[i % sets.size()])));
    AppendFile(app, numberedLines("reload" + std::to_string(i), 0, 10));
    written += 10;
    ASSERT_TRUE(f.seen.WaitLines(written)) << i;
  }
  // Anything counted twice would have arrived by now.
  AppendFile(app, "last\n");
  ++written;
  ASSERT_TRUE(f.seen.WaitLines(written));
  ASSERT_TRUE(f.WaitState(app, "reading"));
  EXPECT_EQ(entriesFor(*f.table, app), 1u);
  f.Stop();
  EXPECT_EQ(f.seen.LineCount(), written) << repeated(f.seen.Lines());
}

// copytruncate under a pattern that matches the copies: the copy begins with
// the first bytes of a file already read and continues where that file was
// read to, whether the scan finds it before the reader sees the truncation or
// after, when the scan finds it half written (logrotate still copying), and
// when logrotate's steps all come before the reader looks. No line twice, none lost (nothing is written between copy and truncation).
TEST(FollowFilesIdentity, CopyUnderThePatternContinuesWhereTheOriginalWasRead) {
  enum Order { kCopyFirst, kTruncateFirst, kHalfCopyFirst, kBothUnseen, kNoWaits };
  struct {
    const char* name;
    Order order;
  } cases[] = {{"copy found while the original is whole", kCopyFirst},
               {"copy found after the truncation", kTruncateFirst},
               {"copy found half written", kHalfCopyFirst},
               {"copy and truncation made before the reader looks", kBothUnseen},
               {"logrotate's steps with no wait between them", kNoWaits}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string app = d.file("app.log");
    FollowOptions o;
    o.Entries = {d.file("app.log*")};
    WriteFile(app, "");  // found by the first scan
    Follow f(o);
    // Without change notification a new file waits for the next rescan, 5 s
    // on: the test clock brings it at once. (With it, the directory's event
    // does, and the clock is left alone: a jump would pass the wait of a copy
    // found half written.)
    auto rescan = [&] {
      if (quellan::testing::InotifyOffForTests()) f.Clock().Advance(6s);
    };
    size_t written = 0;
    for (int gen = 1; gen <= 3; ++gen) {
      const std::string text = numberedLines("gen" + std::to_string(gen), 0, 100);
      AppendFile(app, text);
      written += 100;
      ASSERT_TRUE(f.seen.WaitLines(written));
      // Older copies move up, as logrotate numbers them.
      for (int k = gen - 1; k >= 1; --k) {
        ASSERT_EQ(rename(d.file("app.log." + std::to_string(k)).c_str(),
                         d.file("app.log." + std::to_string(k + 1)).c_str()),
                  0);
      }
      const std::string copy = d.file("app.log.1");
      if (gen > 1 && c.order != kNoWaits) {
        // The older copy's entry leaves the name before the new copy takes
        // it, so that the wait below is for the new copy.
        rescan();
        ASSERT_TRUE(WaitFor([&] { return entriesFor(*f.table, copy) == 0; })) << gen;
      }
      if (c.order == kNoWaits) {
        WriteFile(copy, text.substr(0, 600));
        AppendFile(copy, text.substr(600));
        ASSERT_EQ(truncate(app.c_str(), 0), 0);
        rescan();
        ASSERT_TRUE(WaitFor([&] { return f.seen.rotations.load() >= gen; })) << gen;
      } else if (c.order == kBothUnseen) {
        // Whichever the reader sees first, the copy is known by what was read
        // of the original, not by what the original holds now.
        WriteFile(copy, text);
        ASSERT_EQ(truncate(app.c_str(), 0), 0);
        rescan();
        ASSERT_TRUE(WaitFor([&] { return f.seen.rotations.load() >= gen; })) << gen;
        ASSERT_TRUE(f.WaitState(copy, "reading"));
      } else if (c.order != kTruncateFirst) {
        // Half: found with fewer bytes than a fingerprint, the rest after.
        const size_t part = c.order == kHalfCopyFirst ? 600 : text.size();
        if (part < text.size()) {
          ASSERT_GT(text.size(), 2 * part) << "the copy is to cross 1 KiB";
        }
        WriteFile(copy, text.substr(0, part));
        rescan();
        ASSERT_TRUE(f.WaitState(copy, "reading"));
        if (part < text.size()) AppendFile(copy, text.substr(part));
        ASSERT_EQ(truncate(app.c_str(), 0), 0);
        ASSERT_TRUE(WaitFor([&] { return f.seen.rotations.load() >= gen; })) << gen;
      } else {
        ASSERT_EQ(truncate(app.c_str(), 0), 0);
        ASSERT_TRUE(WaitFor([&] { return f.seen.rotations.load() >= gen; })) << gen;
        WriteFile(copy, text);
        rescan();
        ASSERT_TRUE(f.WaitState(copy, "reading"));
      }
    }
    AppendFile(app, "after\n");
    ++written;
    ASSERT_TRUE(f.seen.WaitLines(written));
    // A copy read from its start would have arrived with the last line.
    AppendFile(d.file("app.log.1"), "late in the copy\n");
    ++written;
    ASSERT_TRUE(f.seen.WaitLines(written));
    f.Stop();
    EXPECT_EQ(f.seen.LineCount(), written) << repeated(f.seen.Lines());
  }
}

// The agent's own files under a followed directory: each write of the state
// file (a new file renamed over the old one) is never read as lines.
TEST(FollowFilesIdentity, OwnFilesAreNotFollowedThroughAPattern) {
  TempDir d;
  const std::string state = d.file("state.json");
  FollowOptions o;
  o.Entries = {d.file("*")};
  o.OwnFiles = {state, stateTempPath(state)};
  Follow f(o);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(writeStateFile(state, {FileRecord{"/x", 1, 2, {}, i}}).ok());
    AppendFile(d.file("app.log"), "line " + std::to_string(i) + "\n");
    // Without change notification the new file is found by the next rescan.
    if (i == 0) f.Clock().Advance(6s);
    ASSERT_TRUE(f.seen.WaitLines(static_cast<size_t>(i + 1)));
  }
  f.Stop();
  EXPECT_EQ(f.seen.LineCount(), 5u);
  EXPECT_EQ(entriesFor(*f.table, state), 0u);
}

// "**" reaches 50 directories below the pattern's base however deep the base
// is; past the limit, the directory not searched is listed and logged once.
TEST(FollowFilesIdentity, DoubleStarDepthCountsFromThePatternsBase) {
  TempDir d;
  std::string deep = d.path();
  for (int i = 0; i < 50; ++i) deep += "/d";
  std::string deeper = deep;
  for (int i = 0; i < 90; ++i) deeper += "/e";
  ASSERT_TRUE(std::filesystem::create_directories(deeper));
  WriteFile(deep + "/app.log", "fifty down\n");
  WriteFile(deeper + "/app.log", "too deep\n");
  FollowOptions o;
  o.Entries = {d.file("**/app.log")};
  Follow f(o);
  ASSERT_TRUE(f.seen.WaitLines(1));
  ASSERT_TRUE(f.seen.WaitLog("not searched: more than 128 directories below \"**\""));
  std::string limit = deep;
  for (int i = 0; i < 79; ++i) limit += "/e";  // the 129th directory below the base
  ASSERT_TRUE(f.WaitState(limit, "refused")) << [&] {
    std::string out;
    for (const auto& s : f.table->Files()) out += s.State + " " + s.Path + "\n";
    return out;
  }();
  f.Stop();
  EXPECT_THAT(f.seen.Lines(), ElementsAre("fifty down"));
  EXPECT_EQ(f.seen.Logs().size(), 1u);
  EXPECT_GE(f.table->Waiting(), 1u);
}

// Files a pattern matches and that cannot be read, or are left out past
// max_files, are listed with their reason, wait, and are logged once.
TEST(FollowFilesIdentity, MatchesNotReadAreListedWithTheirReason) {
  TempDir d;
  for (int i = 0; i < 4; ++i) WriteFile(d.file("f" + std::to_string(i) + ".log"), "line\n");
  FollowOptions o;
  o.Entries = {d.file("*.log")};
  o.MaxFiles = 3;
  Follow f(o);
  ASSERT_TRUE(f.seen.WaitLines(3));
  // Which of the four is left out follows the directory's order.
  auto refused = [&] {
    std::vector<FileStatus> out;
    for (const auto& s : f.table->Files())
      if (s.State == "refused") out.push_back(s);
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return !refused().empty(); }));
  ASSERT_EQ(refused().size(), 1u);
  EXPECT_EQ(refused()[0].LastError, "max_files 3 reached");
  EXPECT_EQ(refused()[0].Pattern, d.file("*.log"));
  EXPECT_EQ(f.table->Waiting(), 1u);
  EXPECT_EQ(f.table->Followed(), 3u);
  f.Stop();
}

// More matching files than descriptors: while the limit holds, every file not
// taken is listed as "error" with its reason and waits, the files taken are
// read, and it is said once; once descriptors free up, the rest are taken and
// every line is read once (a file let go and taken again would repeat its
// first line). The limit is this process's own, lowered for a while.
TEST(FollowFilesIdentity, FilesWaitingForADescriptorAreListedWhileTheLimitHolds) {
  constexpr int kFiles = 200, kSpare = 40;
  TempDir d;
  for (int i = 0; i < kFiles; ++i) WriteFile(d.file("f" + std::to_string(i) + ".log"), "first\n");
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  const auto open = static_cast<rlim_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
  ASSERT_LT(open + kSpare, before.rlim_cur);
  rlimit low = before;
  low.rlim_cur = open + kSpare;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit r;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &r); }
  } restore{before};

  FollowOptions o;
  o.Entries = {d.file("*.log")};
  Follow f(o);
  ASSERT_TRUE(f.seen.WaitLog("matching files wait for a descriptor"));
  std::vector<FileStatus> files;
  ASSERT_TRUE(WaitFor([&] {
    files = f.table->Files();
    return f.table->Followed() > 0 && files.size() == size_t{kFiles} &&
           f.seen.LineCount() == f.table->Followed();
  })) << files.size() << " listed, " << f.table->Followed() << " followed";
  size_t reading = 0, waiting = 0;
  for (const auto& s : files) {
    if (s.State == "reading") {
      ++reading;
      continue;
    }
    EXPECT_EQ(s.State, "error") << s.Path;
    EXPECT_EQ(s.LastError, "open " + s.Path + ": Too many open files");
    EXPECT_EQ(s.Pattern, d.file("*.log"));
    ++waiting;
  }
  EXPECT_EQ(reading, f.table->Followed());
  EXPECT_EQ(waiting, f.table->Waiting());
  EXPECT_GT(waiting, 0u);
  EXPECT_EQ(reading + waiting, size_t{kFiles});

  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(f.seen.WaitLines(kFiles, 30s)) << f.seen.LineCount();
  ASSERT_TRUE(WaitFor([&] { return f.table->Followed() == size_t{kFiles}; }));
  EXPECT_EQ(f.table->Waiting(), 0u);
  for (int i = 0; i < kFiles; ++i) AppendFile(d.file("f" + std::to_string(i) + ".log"), "second\n");
  ASSERT_TRUE(f.seen.WaitLines(2 * kFiles));
  AppendFile(d.file("f0.log"), "third\n");
  ASSERT_TRUE(f.seen.WaitLines(2 * kFiles + 1));
  f.Stop();
  EXPECT_EQ(f.seen.LineCount(), size_t{2 * kFiles + 1});
  size_t said = 0;
  for (const auto& l : f.seen.Logs()) said += l.find("wait for a descriptor") != std::string::npos;
  EXPECT_EQ(said, 1u);
}

// A literal path's file rotated away is listed, while it is read on, with
// the size it has, not the size the file that took the path had.
TEST(FollowFilesIdentity, DrainingFileShowsItsOwnSize) {
  TempDir d;
  const std::string app = d.file("app.log"), old = d.file("app.log.1");
  WriteFile(app, "");
  FollowOptions o;
  o.Entries = {app};
  Follow f(o);
  ASSERT_TRUE(f.WaitState(app, "reading"));
  std::string text;
  for (int i = 0; i < 100; ++i) text += std::string(104, 'x') + "\n";  // 10,500 bytes
  AppendFile(app, text);
  ASSERT_TRUE(f.seen.WaitLines(100));
  ASSERT_EQ(rename(app.c_str(), old.c_str()), 0);
  WriteFile(app, "");
  ASSERT_TRUE(f.WaitState(old, "draining"));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& s : f.table->Files())
      if (s.Path == old && s.State == "draining") return s.Size == 10500 && s.Offset == 10500;
    return false;
  })) << [&] {
    std::string out;
    for (const auto& s : f.table->Files())
      out += s.Path + " " + s.State + " " + std::to_string(s.Size) + "\n";
    return out;
  }();
  f.Stop();
}

TEST(FollowFiles, WaitingEntriesAreListed) {
  TempDir d;
  FollowOptions o;
  o.Entries = {d.file("missing.log"), d.file("none-*.log")};
  Follow f(o);
  ASSERT_TRUE(f.WaitState(d.file("missing.log"), "waiting"));
  ASSERT_TRUE(f.WaitState(d.file("none-*.log"), "waiting"));
  EXPECT_EQ(f.table->Waiting(), 2u);
  EXPECT_EQ(f.table->Followed(), 0u);
}

}  // namespace
}  // namespace quellan

namespace quellan {
namespace {

// The model (RunReaderModel), one brief run for each kind of entry.
class ReaderModel : public ::testing::TestWithParam<Entry> {};

TEST_P(ReaderModel, EveryLineOnceInOrderPerFile) {
  const unsigned seed = TestSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QUELLAN_SEED repeats it)");
  RunReaderModel(GetParam(), seed, kQuickModelOps);
}

INSTANTIATE_TEST_SUITE_P(Entries, ReaderModel,
                         ::testing::Values(Entry::kLiteral, Entry::kLiteralTailFile,
                                           Entry::kPattern),
                         entryName);

}  // namespace
}  // namespace quellan
