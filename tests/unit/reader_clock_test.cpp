// The reader's clock seam: a test clock moved ahead wakes the loop, which then
// applies its long rules (the read-on of a file that left, the memory of a file
// let go) at once instead of minutes later.
#include <fcntl.h>
#include <unistd.h>

#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "reader/reader.h"
#include "test_util.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using quellan::testing::AppendFile;
using quellan::testing::TempDir;
using quellan::testing::WaitFor;
using quellan::testing::WriteFile;

// FollowFiles on a test clock, its lines and file table at hand.
class Clocked {
 public:
  explicit Clocked(std::vector<std::string> entries, TailHooks hooks = {}) {
    FollowOptions o;
    o.Hooks = std::move(hooks);
    o.Entries = std::move(entries);
    o.PollInterval = 5ms;
    o.Clock = clock;
    o.Table = table;
    o.Hooks.DisableNotify = o.Hooks.DisableNotify || quellan::testing::InotifyOffForTests();
    // The tests wait for what the table shows, not for its 1 s publication.
    o.Hooks.PublishEvery = 5ms;
    o.EmitBlock = [this](LineBlock& block) {
      std::lock_guard lock(mu);
      for (std::size_t i = 0; i < block.Size(); ++i) lines.emplace_back(block.Line(i));
    };
    th = std::jthread(
        [o = std::move(o)](std::stop_token tok) mutable { FollowFiles(tok, std::move(o)); });
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu);
    return lines;
  }
  bool WaitLines(size_t n) const {
    return WaitFor([&] { return Lines().size() >= n; }, 10s);
  }
  bool Shows(const std::string& path, const std::string& state) const {
    for (const auto& f : table->Files())
      if (f.Path == path && f.State == state) return true;
    return false;
  }
  bool WaitShows(const std::string& path, const std::string& state) const {
    return WaitFor([&] { return Shows(path, state); }, 10s);
  }
  bool WaitGone(const std::string& path, std::chrono::milliseconds within) const {
    return WaitFor(
        [&] {
          for (const auto& f : table->Files())
            if (f.Path == path) return false;
          return true;
        },
        within);
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FileTable> table = std::make_shared<FileTable>();

 private:
  mutable std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  std::jthread th;
};

// A file that left its path or its pattern is read on for 5 s of the loop's
// clock; the clock moved past that lets it go well within the real 5 s.
TEST(ReaderClock, ReadOnEndsWhenTheClockPassesIt) {
  struct Case {
    const char* name;
    bool pattern;  // followed through "*.log", else as a literal path
  };
  for (const Case& c : {Case{"literal path rotated", false}, Case{"pattern file renamed", true}}) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string live = d.file("a.log"), away = d.file("a.old");
    WriteFile(live, "one\n");
    Clocked r({c.pattern ? d.file("*.log") : live});
    ASSERT_TRUE(r.WaitLines(1));
    ASSERT_EQ(std::rename(live.c_str(), away.c_str()), 0);
    if (!c.pattern) WriteFile(live, "");
    ASSERT_TRUE(r.WaitShows(away, "draining"));
    r.clock->Advance(6s);
    EXPECT_TRUE(r.WaitGone(away, 2s));
  }
}

// A pattern's file let go while still linked continues where it was when it
// comes back within 10 min with the same first bytes (up to 1 KiB, as the state
// file tells them); after that, or changed, it is a new file, read from its start.
TEST(ReaderClock, FileLetGoIsRememberedForTenMinutesByItsFirstBytes) {
  const std::string first(200, 'x');
  std::string changed = first;
  changed[150] = 'y';  // past the first 64 bytes, within the first 1 KiB
  struct Case {
    const char* name;
    std::chrono::minutes awayFor;
    bool rewrite;  // a byte of the first line changed in place while away
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{"back at once", 0min, false, {first, "two"}},
                        Case{"back after 11 min", 11min, false, {first, first, "two"}},
                        Case{"back changed", 0min, true, {first, changed, "two"}}}) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string live = d.file("a.log"), away = d.file("a.old");
    WriteFile(live, first + "\n");
    Clocked r({d.file("*.log")});
    ASSERT_TRUE(r.WaitLines(1));
    ASSERT_EQ(std::rename(live.c_str(), away.c_str()), 0);
    ASSERT_TRUE(r.WaitShows(away, "draining"));
    r.clock->Advance(6s);  // past the read-on: let go
    ASSERT_TRUE(r.WaitShows(d.file("*.log"), "waiting"));
    r.clock->Advance(c.awayFor);
    if (c.rewrite) {
      int fd = ::open(away.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "y", 1, 150), 1);
      ::close(fd);
    }
    ASSERT_EQ(std::rename(away.c_str(), live.c_str()), 0);
    ASSERT_TRUE(r.WaitShows(live, "reading"));
    AppendFile(live, "two\n");
    ASSERT_TRUE(r.WaitLines(c.want.size()));
    EXPECT_EQ(r.Lines(), c.want);
  }
}

// Where inotify sees every change, a file waits for its events alone; should
// one be lost, the safety sweep once a minute (of files, and of patterns)
// still finds what it announced. Half a minute on, nothing has swept yet: a
// marker whose event is kept is read, and the change is not; a minute on it
// is. The marker is a file renamed into place, or, where a directory event
// would bring a rescan that finds the new file anyway, a line appended.
TEST(ReaderClock, ChangeWhoseEventWasLostIsSeenByTheSafetySweep) {
  if (quellan::testing::InotifyOffForTests()) GTEST_SKIP() << "a rule of change notification";
  struct Case {
    const char* name;
    bool pattern;         // followed through "*.log", else as literal paths
    uint32_t lose;        // the events dropped
    bool newFile;         // the change is a new file, else a line appended
  };
  for (const Case& c : {Case{"literal path, write lost", false, IN_MODIFY, false},
                        Case{"pattern file, write lost", true, IN_MODIFY, false},
                        Case{"pattern, new file's creation lost", true, IN_CREATE, true}}) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string a = d.file("a.log"), marker = d.file("m.log"), late = d.file("n.log");
    WriteFile(a, "one\n");
    if (c.newFile) WriteFile(marker, "");
    TailHooks h;
    h.LoseEvents = c.lose;
    std::vector<std::string> entries = {a, marker};
    if (c.pattern) entries = {d.file("*.log")};
    Clocked r(entries, h);
    ASSERT_TRUE(r.WaitLines(1));
    ASSERT_TRUE(r.WaitShows(a, "reading"));
    if (c.newFile) {
      WriteFile(late, "two\n");
    } else {
      AppendFile(a, "two\n");
    }
    r.clock->Advance(30s);
    if (c.newFile) {
      AppendFile(marker, "marker\n");
    } else {
      WriteFile(marker + ".tmp", "marker\n");
      ASSERT_EQ(std::rename((marker + ".tmp").c_str(), marker.c_str()), 0);
    }
    ASSERT_TRUE(r.WaitLines(2));
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{"one", "marker"}));
    r.clock->Advance(31s);
    ASSERT_TRUE(r.WaitLines(3));
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{"one", "marker", "two"}));
  }
}

// A literal path with no file, in a directory inotify watches, is looked at
// less and less often (up to once a safety interval) and read when a file
// comes, at the directory's event; a lost event is made good within the
// safety interval. Its directory not there, the nearest one above stands in.
// Reached through a symbolic link, the directory may be replaced without an
// event, so the path is looked at every poll.
TEST(ReaderClock, AbsentLiteralPathWaitsForItsDirectoryUnlessReachedThroughALink) {
  if (quellan::testing::InotifyOffForTests()) GTEST_SKIP() << "a rule of change notification";
  struct Case {
    const char* name;
    uint32_t lose;    // the events dropped
    const char* dir;  // below the temp dir, made only when the file comes
  };
  for (const Case& c : {Case{"the file arrives", 0, ""},
                        Case{"its arrival is lost", IN_MOVED_TO, ""},
                        Case{"its directory and the file arrive", 0, "x/y"}}) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string dir = *c.dir ? d.file(c.dir) : d.path();
    const std::string a = dir + "/a.log";
    std::atomic<int> looks{0};
    TailHooks h;
    h.OnOpen = [&](bool) { ++looks; };
    h.LoseEvents = c.lose;
    Clocked r({a}, h);
    ASSERT_TRUE(WaitFor([&] { return looks.load() >= 1; }, 10s));
    // Ten minutes of the loop's clock in 600 steps: looked at every poll, the
    // path would be looked at in each step the loop wakes for; backing off,
    // 14 looks reach a wait of a minute, and one a minute follows.
    for (int i = 0; i < 600; ++i) r.clock->Advance(1s);
    ASSERT_TRUE(WaitFor([&] { return r.Shows(a, "waiting"); }, 10s));
    EXPECT_LE(looks.load(), 30);
    if (*c.dir) {
      ASSERT_TRUE(std::filesystem::create_directories(dir));
    }
    WriteFile(a + ".tmp", "one\n");
    ASSERT_EQ(std::rename((a + ".tmp").c_str(), a.c_str()), 0);
    // Lost, the file is found by a look within a minute of the clock.
    if (c.lose) r.clock->Advance(61s);
    ASSERT_TRUE(r.WaitLines(1));
    EXPECT_EQ(r.Lines(), std::vector<std::string>{"one"});
  }
  {
    SCOPED_TRACE("reached through a link");
    TempDir d;
    ASSERT_EQ(::mkdir(d.file("real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(d.file("real").c_str(), d.file("link").c_str()), 0);
    std::atomic<int> looks{0};
    TailHooks h;
    h.OnOpen = [&](bool) { ++looks; };
    Clocked r({d.file("link") + "/a.log"}, h);
    ASSERT_TRUE(WaitFor([&] { return looks.load() >= 1; }, 10s));
    // Each second of the clock brings a look, as it would not past 2 s of
    // backing off.
    for (int i = 0; i < 20; ++i) {
      const int before = looks.load();
      r.clock->Advance(1s);
      ASSERT_TRUE(WaitFor([&] { return looks.load() > before; }, 10s)) << "second " << i;
    }
  }
}

// A pattern whose directory is not there is scanned again when a directory
// on the way to it comes (the nearest one above that is stands in for it),
// and at the once-a-minute safety scan, not every few seconds; the directory
// and a file arriving are read at their events.
TEST(ReaderClock, PatternWhoseDirectoryIsNotThereWaitsOnTheOneAbove) {
  if (quellan::testing::InotifyOffForTests()) GTEST_SKIP() << "a rule of change notification";
  TempDir d;
  const std::string dir = d.file("x/y");
  std::atomic<int> scans{0};
  TailHooks h;
  h.OnRescan = [&] { ++scans; };
  Clocked r({dir + "/*.log"}, h);
  ASSERT_TRUE(WaitFor([&] { return scans.load() >= 1; }, 10s));
  // Ten minutes of the loop's clock in 600 steps: scanned every 5 s, as where
  // nothing stands in for the directory, that is a scan in most steps the
  // loop wakes for; waiting on the one above, one a minute.
  for (int i = 0; i < 600; ++i) r.clock->Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return r.Shows(dir + "/*.log", "waiting"); }, 10s));
  EXPECT_LE(scans.load(), 15);
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  WriteFile(dir + "/a.tmp", "one\n");
  ASSERT_EQ(std::rename((dir + "/a.tmp").c_str(), (dir + "/a.log").c_str()), 0);
  ASSERT_TRUE(r.WaitLines(1));
  EXPECT_EQ(r.Lines(), std::vector<std::string>{"one"});
}

}  // namespace
}  // namespace quellan
