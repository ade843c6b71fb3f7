// The file table asked for by its readers: a running loop publishes at once
// what it has read since its last publication, whatever its once-a-second
// limit; a loop busy in a long turn, stopped, or never started holds no asker
// past its bound; a flood of askers shares one request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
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
using Clock = std::chrono::steady_clock;

// Long enough that only a request can be what publishes after the first table.
constexpr std::chrono::nanoseconds kNoTimedPublication = std::chrono::hours(1);
// An asker's bound where the loop is expected to answer: generous, for a
// loaded machine or a sanitizer build; a broken request shows as false.
constexpr std::chrono::nanoseconds kAnswerBound = 20s;
// "Returned without waiting for its bound", for bounds of kAnswerBound.
constexpr auto kPromptly = 10s;

// FollowFiles over `entries` with the timed publication out of the way, its
// lines counted; the loop can be held at its next end of file.
class Reading {
 public:
  explicit Reading(std::vector<std::string> entries) {
    FollowOptions o;
    o.Entries = std::move(entries);
    o.PollInterval = 5ms;
    o.Table = table;
    o.Hooks.DisableNotify = quellan::testing::InotifyOffForTests();
    o.Hooks.PublishEvery = kNoTimedPublication;
    o.Hooks.AtEndOfFile = [this] { gate(); };
    o.EmitBlock = [this](LineBlock& block) { lines += block.Size(); };
    th = std::jthread(
        [o = std::move(o)](std::stop_token tok) mutable { FollowFiles(tok, std::move(o)); });
  }
  ~Reading() { Stop(); }

  void Stop() {
    Release();
    if (th.joinable()) {
      th.request_stop();
      th.join();
    }
  }
  bool WaitLines(uint64_t n) const {
    return WaitFor([&] { return lines.load() >= n; }, 10s);
  }
  // The loop stops at its next end of file (of a literal path) until Release.
  void Hold() {
    std::lock_guard lock(mu);
    hold = true;
  }
  bool WaitHeld() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return held; });
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  }

  std::shared_ptr<FileTable> table = std::make_shared<FileTable>();

 private:
  void gate() {
    std::unique_lock lock(mu);
    if (!hold) return;
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    held = false;
  }

  std::atomic<uint64_t> lines{0};
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;  // guarded by mu
  bool held = false;  // guarded by mu
  std::jthread th;
};

// A literal path holding "one\n", followed; Ready once that line is read
// and on the table.
struct OneLineFile {
  OneLineFile() : path(written(dir.file("a.log"))), reading({path}) {}
  ::testing::AssertionResult Ready() {
    if (!reading.WaitLines(1)) return ::testing::AssertionFailure() << "the line was not read";
    if (!reading.table->Refresh(kAnswerBound))
      return ::testing::AssertionFailure() << "the first request was not answered";
    return ::testing::AssertionSuccess();
  }
  static std::string written(std::string p) {
    WriteFile(p, "one\n");
    return p;
  }

  TempDir dir;
  const std::string path;
  Reading reading;
};

// The table's row for `path`, if it lists one.
std::optional<FileStatus> rowOf(const FileTable& t, const std::string& path) {
  for (const FileStatus& f : t.Files())
    if (f.Path == path) return f;
  return std::nullopt;
}

// Whether the table shows `path` read to `bytes`, with `lines` counted.
::testing::AssertionResult shows(const FileTable& t, const std::string& path, int64_t bytes,
                                 uint64_t lines) {
  std::optional<FileStatus> r = rowOf(t, path);
  if (!r) return ::testing::AssertionFailure() << path << " not listed";
  if (r->Offset != bytes || r->Size != bytes || r->Lines != lines)
    return ::testing::AssertionFailure() << path << " at offset " << r->Offset << ", size "
                                         << r->Size << ", " << r->Lines << " lines";
  return ::testing::AssertionSuccess();
}

// Lines read after the first publication reach the table when it is asked
// for, an hour before the clock would publish them, as often as they come;
// asked again with nothing new, the loop publishes nothing.
TEST(FileTableRequest, ShowsWhatWasReadAtTheRequest) {
  struct Case {
    const char* name;
    bool pattern;  // the file found through "*.log", else its literal path
  };
  for (const Case& c : {Case{"literal path", false}, Case{"pattern", true}}) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string path = d.file("a.log");
    WriteFile(path, "one\ntwo\n");
    Reading r({c.pattern ? d.file("*.log") : path});
    ASSERT_TRUE(r.WaitLines(2));
    ASSERT_TRUE(r.table->Refresh(kAnswerBound));
    EXPECT_TRUE(shows(*r.table, path, 8, 2));

    int64_t bytes = 8;
    uint64_t lines = 2;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      AppendFile(path, "three\nfour\n");
      bytes += 11;
      lines += 2;
      ASSERT_TRUE(r.WaitLines(lines));
      // Published at the last request, the table has not moved since.
      EXPECT_TRUE(shows(*r.table, path, bytes - 11, lines - 2));
      const uint64_t before = r.table->Publications();
      ASSERT_TRUE(r.table->Refresh(kAnswerBound));
      EXPECT_TRUE(shows(*r.table, path, bytes, lines));
      EXPECT_EQ(r.table->Publications(), before + 1);

      ASSERT_TRUE(r.table->Refresh(kAnswerBound));
      EXPECT_EQ(r.table->Publications(), before + 1);
      EXPECT_TRUE(shows(*r.table, path, bytes, lines));
    }

    // Within `fresh` of the last answer a request is that answer: the loop is
    // not asked, so lines read since are not shown yet.
    AppendFile(path, "five\n");
    ASSERT_TRUE(r.WaitLines(lines + 1));
    const uint64_t asked = r.table->Asked();
    ASSERT_TRUE(r.table->Refresh(kAnswerBound, std::chrono::hours(1)));
    EXPECT_EQ(r.table->Asked(), asked);
    EXPECT_TRUE(shows(*r.table, path, bytes, lines));
    ASSERT_TRUE(r.table->Refresh(kAnswerBound));
    EXPECT_EQ(r.table->Asked(), asked + 1);
    EXPECT_TRUE(shows(*r.table, path, bytes + 5, lines + 1));
  }
}

// No loop to answer: a table no loop publishes, the table of a loop that has
// stopped, a loop held in a long turn (where an asker who joins the request
// waits no longer than the first asker's bound). Each asker gets the table
// as last published, without waiting out a bound that only an answer ends.
TEST(FileTableRequest, WithNoLoopToAnswerTheLastTableIsServedWithinTheBound) {
  {
    SCOPED_TRACE("never published by a loop");
    FileTable t;
    FileStatus f;
    f.Path = "/var/log/a.log";
    f.Lines = 3;
    t.Publish({f}, 1, 0);
    const auto start = Clock::now();
    EXPECT_FALSE(t.Refresh(kAnswerBound));
    EXPECT_LT(Clock::now() - start, kPromptly);
    ASSERT_EQ(t.Files().size(), 1u);
    EXPECT_EQ(t.Files()[0].Lines, 3u);
    EXPECT_EQ(t.Followed(), 1u);
  }
  {
    SCOPED_TRACE("the loop stopped");
    OneLineFile one;
    ASSERT_TRUE(one.Ready());
    Reading& r = one.reading;
    const std::string& path = one.path;
    r.Stop();
    const auto start = Clock::now();
    EXPECT_FALSE(r.table->Refresh(kAnswerBound));
    EXPECT_LT(Clock::now() - start, kPromptly);
    EXPECT_TRUE(shows(*r.table, path, 4, 1));
  }
  {
    SCOPED_TRACE("the loop held in a turn");
    OneLineFile one;
    ASSERT_TRUE(one.Ready());
    Reading& r = one.reading;
    const std::string& path = one.path;
    const uint64_t before = r.table->Publications();
    r.Hold();
    AppendFile(path, "two\n");
    ASSERT_TRUE(r.WaitHeld());
    const auto start = Clock::now();
    EXPECT_FALSE(r.table->Refresh(50ms));
    EXPECT_GE(Clock::now() - start, 50ms);
    // The request is still outstanding, its bound past: more askers share
    // it, make no request of their own and are not held back again.
    const uint64_t asked = r.table->Asked();
    const auto joined = Clock::now();
    {
      std::atomic<int> answered{0};
      std::vector<std::jthread> askers;
      for (int i = 0; i < 8; ++i)
        askers.emplace_back([&] { answered += r.table->Refresh(kAnswerBound) ? 1 : 0; });
      askers.clear();
      EXPECT_EQ(answered.load(), 0);
    }
    EXPECT_LT(Clock::now() - joined, kPromptly);
    EXPECT_EQ(r.table->Asked(), asked);
    EXPECT_EQ(r.table->Publications(), before);
    EXPECT_TRUE(shows(*r.table, path, 4, 1));

    // Released, the loop answers the request it owes (until then, askers
    // still share the one past its bound), then new ones again.
    r.Release();
    ASSERT_TRUE(r.WaitLines(2));
    ASSERT_TRUE(WaitFor([&] { return r.table->Refresh(kAnswerBound); }, 10s));
    EXPECT_TRUE(shows(*r.table, path, 8, 2));
  }
}

// Many askers at once, over several rounds of new lines: every one is
// answered with the lines read before it asked, and each round's lines are
// published once, however many asked for them.
TEST(FileTableRequest, ConcurrentAskersShareOnePublication) {
  constexpr int kAskers = 16;
  OneLineFile one;
  ASSERT_TRUE(one.Ready());
  Reading& r = one.reading;
  const std::string& path = one.path;
  int64_t bytes = 4;
  uint64_t lines = 1;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    AppendFile(path, "more\n");
    bytes += 5;
    ++lines;
    ASSERT_TRUE(r.WaitLines(lines));
    const uint64_t before = r.table->Publications();
    std::atomic<int> answered{0}, fresh{0};
    {
      std::vector<std::jthread> askers;
      for (int i = 0; i < kAskers; ++i) {
        askers.emplace_back([&] {
          if (!r.table->Refresh(kAnswerBound)) return;
          ++answered;
          std::optional<FileStatus> row = rowOf(*r.table, path);
          if (row && row->Offset == bytes && row->Lines == lines) ++fresh;
        });
      }
    }
    EXPECT_EQ(answered.load(), kAskers);
    EXPECT_EQ(fresh.load(), kAskers);
    EXPECT_EQ(r.table->Publications(), before + 1);
  }
}

}  // namespace
}  // namespace quellan
