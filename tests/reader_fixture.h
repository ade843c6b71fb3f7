// What the reader's tests share: the agent's road (FollowFiles through the
// line queue, as the agent runs it), the edge-case fixture over both roads, and
// the random-rotation and model runs, which the unit tests run once briefly and
// the load tests over many seeds.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pipeline/metrics.h"
#include "reader/offer.h"
#include "reader/reader.h"
#include "reader/state.h"
#include "test_util.h"

namespace quellan::reader_testing {

using namespace std::chrono_literals;
using quellan::testing::AppendFile;
using quellan::testing::ReadFile;
using quellan::testing::TempDir;
using quellan::testing::WaitFor;
using quellan::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A seed for a random run: QUELLAN_SEED when set, to repeat one, else a fresh one.
inline unsigned TestSeed() {
  if (const char* e = std::getenv("QUELLAN_SEED")) return static_cast<unsigned>(std::stoul(e));
  return std::random_device{}();
}

// How long a test waits for the reader by default. Without change
// notification a file new to a pattern waits for the next rescan, up to 5 s
// away, so the wait is longer than that there.
inline std::chrono::milliseconds readerWait() {
  using std::chrono::seconds;
  return quellan::testing::InotifyOffForTests() ? seconds(15) : seconds(5);
}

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
  bool WaitLines(size_t n, std::chrono::milliseconds timeout = readerWait()) const {
    return WaitFor([&] { return LineCount() >= n; }, timeout);
  }
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = readerWait()) const {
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

// The reader as the agent runs it (Agent::startReader, startPipeline):
// FollowFiles hands each read's lines to a LineFeed, which offers them, with
// their positions, into a line queue sized as the default configuration sizes
// it; one consumer takes them off, hands each to `emit` and tells the book they
// were counted, as the aggregator does. The backpressure is "pause", so that a
// consumer slowed down by a loaded machine cannot make lines go missing. The
// loop runs on a test clock, which keeps time with steady_clock until a test
// moves it past a long rule.
class AgentRoad {
 public:
  // Sets o.EmitBlock, o.Book and (when empty) o.Table, o.Control and o.Clock.
  AgentRoad(FollowOptions o, std::function<void(std::string&&)> emit,
            const TailHooks& hooks = noHooks())
      : emit(std::move(emit)) {
    Config c;
    c.Backpressure = "pause";
    const Handover h = handOver(c);
    lines = std::make_unique<LineQueue>(h.LineQueueCapacity);
    FeedOptions fo;
    fo.Lines = lines.get();
    fo.Counters = metrics.get();
    fo.Book = &book;
    fo.Pause = h.PauseOnFull;
    fo.Token = stop.get_token();
    feed = std::make_unique<LineFeed>(std::move(fo));
    o.EmitBlock = [f = feed.get()](LineBlock& block) { f->OfferBlock(block); };
    o.Book = &book;
    if (!o.Table) o.Table = std::make_shared<FileTable>();
    if (!o.Control) o.Control = std::make_shared<FollowControl>();
    if (!o.Clock) o.Clock = std::make_shared<ManualClock>();
    table = o.Table;
    clock = o.Clock;
    consumer = std::thread([this] { consume(); });
    TailHooks th = hooks;
    th.DisableNotify = th.DisableNotify || quellan::testing::InotifyOffForTests();
    // Tests wait for what the file table shows, not for its 1 s publication.
    if (th.PublishEvery <= std::chrono::nanoseconds::zero()) th.PublishEvery = 5ms;
    reader = std::thread([this, th = std::move(th), o = std::move(o)]() mutable {
      FollowFiles(stop.get_token(), std::move(o), th);
    });
  }
  ~AgentRoad() { Stop(); }
  AgentRoad(const AgentRoad&) = delete;
  AgentRoad& operator=(const AgentRoad&) = delete;

  // Stops the reader, then lets the consumer take what was queued.
  void Stop() {
    if (reader.joinable()) {
      stop.request_stop();
      reader.join();
    }
    if (consumer.joinable()) {
      lines->Close();
      consumer.join();
    }
  }

  std::shared_ptr<FileTable> table;
  std::shared_ptr<ManualClock> clock;

  static const TailHooks& noHooks() {
    static const TailHooks none;
    return none;
  }

 private:
  void consume() {
    std::vector<LineBlock> got;
    std::vector<LinePos> tags;
    while (lines->Receive({}, got) == RecvStatus::kItem) {
      for (const LineBlock& b : got) {
        for (std::size_t i = 0; i < b.Size(); ++i) emit(std::string(b.Line(i)));
        tags.insert(tags.end(), b.Pos.begin(), b.Pos.end());
      }
      book.Counted(tags);
      tags.clear();
      lines->Recycle(got);
    }
  }

  std::function<void(std::string&&)> emit;
  std::shared_ptr<Metrics> metrics = NewMetrics(SeriesWindow{});
  Positions book;
  std::unique_ptr<LineQueue> lines;
  std::unique_ptr<LineFeed> feed;
  std::stop_source stop;
  std::thread consumer;
  std::thread reader;
};

// The agent's road sweeps a notified file every 2 s; the edge cases count size
// checks, so they sweep at four times their poll, still a wait of its own.
constexpr std::chrono::nanoseconds kTestSweep = std::chrono::milliseconds(20);

// Which reader a test drives.
enum class Road { kTailFile, kAgent };

inline std::string roadName(const ::testing::TestParamInfo<Road>& info) {
  return info.param == Road::kTailFile ? "TailFile" : "Agent";
}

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

class TailFileTest : public ::testing::TestWithParam<Road> {
 protected:
  ~TailFileTest() override { Stop(); }

  void Start(const std::string& path, RunOptions ro = {}) {
    hooks.DisableNotify = ro.DisableNotify || quellan::testing::InotifyOffForTests();
    hooks.AtEndOfFile = ro.AtEndOfFile;
    hooks.OnSizeCheck = [this, extra = ro.OnSizeCheck](bool ok) {
      if (extra) extra(ok);
      if (!ok) ++seen.failedSizeChecks;
      ++seen.sizeChecks;
    };
    std::function<void(std::string&&)> emit = ro.Emit;
    if (!emit) emit = [this](std::string&& s) { seen.Line(std::move(s)); };
    auto logf = [this](std::string_view m) { seen.Log(m); };
    auto onRotate = [this] { ++seen.rotations; };
    if (GetParam() == Road::kAgent) {
      hooks.WatchedSweep = kTestSweep;
      FollowOptions fo;
      fo.Entries = {path};
      fo.StartAtEnd = ro.StartAtEnd;
      fo.PollInterval = ro.PollInterval;
      fo.MaxLineBytes = ro.MaxLineBytes;
      fo.Logf = logf;
      fo.OnRotateEvent = onRotate;
      fo.Clock = clock;
      road = std::make_unique<AgentRoad>(std::move(fo), std::move(emit), hooks);
      return;
    }
    TailOptions to;
    to.Path = path;
    to.StartAtEnd = ro.StartAtEnd;
    to.PollInterval = ro.PollInterval;
    to.MaxLineBytes = ro.MaxLineBytes;
    to.Emit = std::move(emit);
    to.Logf = logf;
    to.OnRotateEvent = onRotate;
    to.Clock = clock;
    tailer = std::jthread([this, to = std::move(to)](std::stop_token tok) mutable {
      TailFile(tok, std::move(to), hooks);
    });
  }

  void Stop() {
    if (road) {
      road->Stop();
      road.reset();
    }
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

  // Moves the reader's clock past the 5 s read-on of a file that left the path.
  void PassReadOn() { clock->Advance(6s); }

  // One run of `ops` random writes (whole lines and pieces), rename-and-create
  // rotations, copy-truncates while the writer pauses, and deletions, from
  // `seed`. Every line written is emitted once, in file order. A line is
  // finished in the file it was begun in: its start stays with that file
  // (PartialLineStaysWithItsFileAfterRotation).
  void RandomRotations(bool notify, unsigned seed, int ops) {
    std::mt19937 rng(seed);
    std::string p = dir.file("model-" + std::to_string(++runs) + ".log");
    WriteFile(p, "");
    Start(p, {.DisableNotify = !notify});
    ASSERT_TRUE(WaitChecks(1));
    std::vector<std::string> want;
    int rotatedFiles = 0;
    std::string pending;  // a line being written in pieces
    auto caughtUp = [&] { return seen.WaitLines(want.size(), 10s); };
    for (int op = 0; op < ops; ++op) {
      int r = std::uniform_int_distribution<int>(0, 99)(rng);
      if (r < 60) {
        std::string chunk;
        if (!pending.empty()) {
          chunk = "-end\n";
          pending.clear();
        }
        int n = std::uniform_int_distribution<int>(1, 20)(rng);
        for (int i = 0; i < n; ++i) {
          // Appended, not "L" + ...: GCC 12 at -O3 takes the prepend for an
          // overlapping copy (a false -Wrestrict).
          std::string l = "L";
          l += std::to_string(want.size());
          l.append(rng() % 80, 'x');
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
        if (!pending.empty()) continue;
        int before = Noticed();
        std::string old = p + "." + std::to_string(++rotatedFiles);
        ASSERT_EQ(rename(p.c_str(), old.c_str()), 0);
        WriteFile(p, "");
        ASSERT_TRUE(WaitNoticed(before))
            << seen.rotations.load() << " " << seen.failedSizeChecks.load() << " "
            << seen.sizeChecks.load() << ::testing::PrintToString(seen.Logs())
            << system(("ls -li " + dir.path()).c_str());
      } else if (r < 95) {
        // A copy-truncate would cut a pending line; an empty file has nothing to cut.
        if (!pending.empty() || std::filesystem::file_size(p) == 0) continue;
        ASSERT_TRUE(caughtUp());
        int before = Noticed();
        std::filesystem::copy_file(p, p + ".copy",
                                   std::filesystem::copy_options::overwrite_existing);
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

  TempDir dir;
  std::string path = dir.file("app.log");
  TailHooks hooks;
  // Both roads' deadlines: it keeps time with steady_clock until a test moves it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Observed seen;
  std::jthread tailer;
  std::unique_ptr<AgentRoad> road;
  int runs = 0;  // random-rotation runs so far, each on its own file
};


// True while this process holds a descriptor on the file named `name`.
inline bool holdsOpen(const std::string& name) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec);
    if (!lec && target.string() == name) return true;
  }
  return false;
}

// FollowFiles on the agent's road, with everything it hands out collected.
class Follow {
 public:
  explicit Follow(FollowOptions o) {
    if (o.PollInterval == std::chrono::nanoseconds::zero()) o.PollInterval = 5ms;
    o.Logf = [this](std::string_view m) { seen.Log(m); };
    o.OnRotateEvent = [this] { ++seen.rotations; };
    o.Table = table;
    road = std::make_unique<AgentRoad>(std::move(o),
                                       [this](std::string&& l) { seen.Line(std::move(l)); });
  }
  ~Follow() { Stop(); }
  void Stop() { road->Stop(); }
  ManualClock& Clock() { return *road->clock; }
  // The file table entry for `path`, once it is there with `state`.
  bool WaitState(const std::string& path, const std::string& state,
                 std::chrono::milliseconds t = 2 * readerWait()) {
    return WaitFor(
        [&] {
          for (const auto& f : table->Files())
            if (f.Path == path && f.State == state) return true;
          return false;
        },
        t);
  }

  Observed seen;
  std::shared_ptr<FileTable> table = std::make_shared<FileTable>();

 private:
  std::unique_ptr<AgentRoad> road;
};

// The model: random create, append, rotate, late writes to the rotated file,
// rename away and back, directory renames, truncation and deletion, under a
// literal path and under a pattern. Every line written to a followed file is
// emitted exactly once, and one file's lines in the order written. A literal
// path runs on the agent's road and on TailFile; a pattern has only the former.

enum class Entry { kLiteral, kLiteralTailFile, kPattern };

// Runs `count` random operations under `entry` from `seed`.
inline void RunReaderModel(Entry entry, unsigned seed, int count) {
  std::mt19937 rng(seed);
  const bool pattern = entry == Entry::kPattern;
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  TempDir root;
  const std::string d = root.file("logs");
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  const std::string live = d + "/app.log";
  std::map<int, std::vector<std::string>> written;  // by file
  int fileNo = 0, lineNo = 0, rotations = 0;
  std::string rotated;  // the file rotated last, while late writes to it may come
  Clock::time_point rotatedAt;
  int rotatedNo = -1;
  auto append = [&](const std::string& p, int file, int n) {
    std::string chunk;
    for (int i = 0; i < n; ++i) {
      std::string l = "F" + std::to_string(file) + " L" + std::to_string(lineNo++) +
                      std::string(rng() % 60, 'x');
      written[file].push_back(l);
      chunk += l + "\n";
    }
    AppendFile(p, chunk);
  };
  WriteFile(live, "");

  Observed seen;
  std::atomic<int> rotateEvents{0};
  TailOptions to;
  to.Path = live;
  to.PollInterval = 5ms;
  to.Emit = [&](std::string&& s) { seen.Line(std::move(s)); };
  to.Logf = [&](std::string_view m) { seen.Log(m); };
  to.OnRotateEvent = [&] { ++rotateEvents; };
  std::unique_ptr<Follow> follow;
  std::jthread tailer;
  if (entry == Entry::kLiteralTailFile) {
    tailer = std::jthread([&](std::stop_token tok) { TailFile(tok, to); });
  } else {
    FollowOptions o;
    o.Entries = {pattern ? d + "/*.log" : live};
    follow = std::make_unique<Follow>(o);
  }
  Observed& got = follow ? follow->seen : seen;
  auto events = [&] { return follow ? follow->seen.rotations.load() : rotateEvents.load(); };
  auto total = [&] {
    size_t n = 0;
    for (auto& [f, l] : written) n += l.size();
    return n;
  };
  // What is still missing, for the failure message.
  auto missing = [&] {
    std::set<std::string> have;
    for (const auto& l : got.Lines()) have.insert(l);
    std::string out;
    for (auto& [file, lines] : written) {
      int n = 0;
      for (const auto& l : lines)
        if (!have.count(l)) ++n;
      if (n > 0) out += " file " + std::to_string(file) + ": " + std::to_string(n) + " lines;";
    }
    return out;
  };
  auto caughtUp = [&] { return got.WaitLines(total(), 10s); };

  std::string ops;  // what was done, for the failure message
  append(live, fileNo, 1);
  ASSERT_TRUE(caughtUp());  // the reader has the file open
  for (int op = 0; op < count; ++op) {
    int r = pick(0, 99);
    ops += " " + std::to_string(fileNo) + ":" +
           (r < 45   ? "w"
            : r < 55 ? "late"
            : r < 67 ? "rot"
            : r < 77 ? "away"
            : r < 85 ? "dir"
            : r < 92 ? "trunc"
                     : "del");
    if (r < 45) {
      append(live, fileNo, pick(1, 20));
    } else if (r < 55) {
      // The application still writes to the file it had open before the rotation.
      if (rotatedNo < 0 || Clock::now() - rotatedAt > 1s) continue;
      append(rotated, rotatedNo, pick(1, 5));
    } else if (r < 67) {
      rotated = pattern ? d + "/app-" + std::to_string(++rotations) + ".log"
                        : live + "." + std::to_string(++rotations);
      ASSERT_EQ(rename(live.c_str(), rotated.c_str()), 0);
      rotatedNo = fileNo;
      rotatedAt = Clock::now();
      WriteFile(live, "");
      ++fileNo;
      // A path can only show the files it names while the reader looks: one
      // rotated away before it was ever opened is not seen under a literal path.
      if (!pattern) {
        append(live, fileNo, 1);
        ASSERT_TRUE(caughtUp()) << "missing" << missing() << "\nops" << ops;
      }
    } else if (r < 77) {
      // Away for a moment, written to while away, and back under its name.
      const std::string away = d + "/away.tmp";
      ASSERT_EQ(rename(live.c_str(), away.c_str()), 0);
      if (pick(0, 1)) append(away, fileNo, pick(1, 5));
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 30)));
      ASSERT_EQ(rename(away.c_str(), live.c_str()), 0);
    } else if (r < 85) {
      ASSERT_EQ(rename(d.c_str(), (d + ".moved").c_str()), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 30)));
      ASSERT_EQ(rename((d + ".moved").c_str(), d.c_str()), 0);
    } else if (r < 92) {
      // Truncation in place: the size test decides, so the reader must have
      // read everything and seen the truncation before the file grows again.
      if (std::filesystem::file_size(live) == 0) continue;
      ASSERT_TRUE(caughtUp()) << "missing" << missing() << "\nops" << ops;
      int before = events();
      ASSERT_EQ(truncate(live.c_str(), 0), 0);
      ASSERT_TRUE(WaitFor([&] { return events() > before; }, 10s)) << "ops" << ops;
    } else {
      // A file deleted before it was read is lost to any reader.
      ASSERT_TRUE(caughtUp()) << "missing" << missing() << "\nops" << ops;
      ASSERT_EQ(unlink(live.c_str()), 0);
      WriteFile(live, "");
      ++fileNo;
      if (!pattern) {
        append(live, fileNo, 1);
        ASSERT_TRUE(caughtUp()) << "missing" << missing() << "\nops" << ops;
      }
    }
    if (op % 40 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 20)));
  }
  ASSERT_TRUE(caughtUp()) << got.LineCount() << " of " << total() << ", missing" << missing()
                          << "\nops" << ops;
  // Nothing more comes: a line read twice would show here.
  EXPECT_FALSE(WaitFor([&] { return got.LineCount() > total(); }, 300ms));
  if (follow) follow->Stop();
  else tailer = std::jthread();

  std::map<int, std::vector<std::string>> emitted;
  for (const auto& l : got.Lines()) emitted[std::stoi(l.substr(1))].push_back(l);
  for (auto& [file, lines] : written) {
    SCOPED_TRACE("file " + std::to_string(file));
    EXPECT_EQ(emitted[file], lines);
  }
  EXPECT_THAT(got.Logs(), ::testing::Each(HasSubstr("rotate/truncate detected")));
}

inline std::string entryName(const ::testing::TestParamInfo<Entry>& info) {
  switch (info.param) {
    case Entry::kLiteral: return "Literal";
    case Entry::kLiteralTailFile: return "LiteralTailFile";
    case Entry::kPattern: break;
  }
  return "Pattern";
}

}  // namespace quellan::reader_testing
