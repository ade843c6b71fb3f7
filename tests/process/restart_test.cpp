// The built agent across restarts with a state file: real files, real
// signals, counters read back through /api/metrics.
#include <gtest/gtest.h>

#include "restart_fixture.h"

namespace quellan {
namespace {

// ---------------------------------------------------------------------------

// SIGTERM mid-stream at 100,000 lines a second, restart, writing on: every line
// counted once over both runs. What the first run counted is what its state
// file says it counted (its last word, written after its aggregator stopped).
TEST(AgentRestart, SigtermMidStreamCountsEveryLineOnce) {
  TempDir dir;
  const std::string log = dir.file("app.log"), state = dir.file("state.json");
  testing::WriteFile(log, "");
  Writer w(log);
  uint64_t seen1 = 0;
  {
    AgentRun r1(dir, config({log}, state), "run1");
    w.Start(100000);
    ASSERT_TRUE(r1.WaitAccounted(100000)) << r1.P().Stderr();
    seen1 = r1.Accounted();
    r1.Stop();
  }
  const int64_t off1 = recordedOffset(state, log);
  const uint64_t counted1 = linesUpTo(log, off1);
  EXPECT_GE(counted1, seen1) << "the state file must not lag what was counted";
  AgentRun r2(dir, config({log}, state), "run2");
  std::this_thread::sleep_for(1s);  // writing goes on while the second run reads
  const uint64_t written = w.Halt();
  ASSERT_TRUE(r2.WaitAccounted(written - counted1)) << r2.P().Stderr();
  EXPECT_FALSE(testing::WaitFor([&] { return r2.Accounted() > written - counted1; }, 1500ms));
  EXPECT_EQ(counted1 + r2.Accounted(), written);
  std::printf("SIGTERM: %llu written, first run counted %llu, second %llu\n",
              static_cast<unsigned long long>(written), static_cast<unsigned long long>(counted1),
              static_cast<unsigned long long>(r2.Accounted()));
  r2.Stop();
}

// SIGKILL: no final write. Nothing is lost; what is counted twice is at most
// what the last interval counted.
TEST(AgentRestart, SigkillLosesNothing) {
  TempDir dir;
  const std::string log = dir.file("app.log"), state = dir.file("state.json");
  testing::WriteFile(log, "");
  Writer w(log);
  uint64_t seen1 = 0;
  {
    AgentRun r1(dir, config({log}, state), "run1");
    w.Start(100000);
    ASSERT_TRUE(r1.WaitAccounted(250000)) << r1.P().Stderr();
    ASSERT_TRUE(testing::WaitFor([&] { return std::filesystem::exists(state); }, 10s));
    seen1 = r1.Accounted();
    r1.P().Signal(SIGKILL);
    r1.P().Wait(10s);
  }
  const int64_t off = recordedOffset(state, log);
  const uint64_t recorded = linesUpTo(log, off);
  AgentRun r2(dir, config({log}, state), "run2");
  const uint64_t written = w.Halt();
  ASSERT_TRUE(r2.WaitAccounted(written - recorded)) << r2.P().Stderr();
  EXPECT_FALSE(testing::WaitFor([&] { return r2.Accounted() > written - recorded; }, 1500ms));
  EXPECT_EQ(recorded + r2.Accounted(), written);
  const uint64_t twice = seen1 > recorded ? seen1 - recorded : 0;
  // One interval at 100,000 lines a second, with room for a loaded machine.
  EXPECT_LE(twice, 300000u);
  std::printf("SIGKILL: at least %llu lines counted twice (last state file %llu lines behind)\n",
              static_cast<unsigned long long>(twice), static_cast<unsigned long long>(twice));
  RecordProperty("counted_twice", std::to_string(twice));
  r2.Stop();
}

enum class Rotation { kRenameCreate, kCopyTruncate };

class RotationWhileDown : public ::testing::TestWithParam<Rotation> {};

// Rotated while the agent is down: the rest of the old file and the new file
// are each counted once. The rotated name is followed too, as it must be for
// the old file's rest to be read.
TEST_P(RotationWhileDown, OldRestAndNewFileCountedOnce) {
  TempDir dir;
  const std::string log = dir.file("app.log"), state = dir.file("state.json");
  testing::WriteFile(log, "");
  Writer w(log);
  w.Write(5000);
  {
    AgentRun r1(dir, config({log, log + ".1"}, state), "run1");
    ASSERT_TRUE(r1.WaitAccounted(5000)) << r1.P().Stderr();
    r1.Stop();
  }
  w.Write(300);  // the old file's rest, never read
  if (GetParam() == Rotation::kRenameCreate) {
    ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
    w.Reopen();
  } else {
    std::filesystem::copy_file(log, log + ".1");
    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
  }
  w.Write(700);  // the new file
  AgentRun r2(dir, config({log, log + ".1"}, state), "run2");
  ASSERT_TRUE(r2.WaitAccounted(1000)) << r2.P().Stderr();
  EXPECT_FALSE(testing::WaitFor([&] { return r2.Accounted() > 1000; }, 1500ms));
  EXPECT_EQ(r2.Accounted(), 1000u);
  r2.Stop();
}

INSTANTIATE_TEST_SUITE_P(Kinds, RotationWhileDown,
                         ::testing::Values(Rotation::kRenameCreate, Rotation::kCopyTruncate));

// A reused inode (file deleted, another created with the same inode number):
// read from its beginning even with start_at_end true.
TEST(AgentRestart, ReusedInodeReadFromItsBeginning) {
  TempDir dir;
  const std::string log = dir.file("app.log"), state = dir.file("state.json");
  testing::WriteFile(log, std::string(2000, 'a') + "\n");
  json cfg = config({log}, state);
  cfg["start_at_end"] = true;
  {
    AgentRun r1(dir, cfg, "run1");
    r1.Stop();
  }
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  const ino_t ino = st.st_ino;
  bool reused = false;
  for (int i = 0; i < 50 && !reused; ++i) {
    std::filesystem::remove(log);
    testing::WriteFile(log, "new 1\nnew 2\nnew 3\n" + std::string(2000, 'b') + "\n");
    reused = ::stat(log.c_str(), &st) == 0 && st.st_ino == ino;
    if (!reused) std::filesystem::rename(log, dir.file("keep" + std::to_string(i)));
  }
  if (!reused) GTEST_SKIP() << "this file system did not hand out the inode again";
  AgentRun r2(dir, cfg, "run2");
  ASSERT_TRUE(r2.WaitAccounted(4)) << r2.P().Stderr();
  EXPECT_EQ(r2.Accounted(), 4u);
  r2.Stop();
}

// A state file that cannot be used: the agent runs as without one after one
// line saying why; one that cannot be written: one line, and counting goes on.
TEST(AgentRestart, UnusableStateFileLogsOnceAndRuns) {
  TempDir dir;
  const std::string log = dir.file("app.log");
  testing::WriteFile(log, "one\ntwo\n");
  struct Case {
    std::string name;
    std::function<std::string()> make;
    std::string logged;
    size_t lines = 1;  // a directory can be neither read nor replaced: one line for each
  } cases[] = {
      {"corrupt",
       [&] {
         testing::WriteFile(dir.file("c.json"), "{\"version\":1,\"files\":[{");
         return dir.file("c.json");
       },
       "; starting without it"},
      {"garbage",
       [&] {
         testing::WriteFile(dir.file("g.json"), "\x01\x02\x03");
         return dir.file("g.json");
       },
       "; starting without it"},
      {"a directory",
       [&] {
         std::filesystem::create_directory(dir.file("d.json"));
         return dir.file("d.json");
       },
       "; starting without it", 2},
      {"in a missing directory", [&] { return dir.file("nowhere/s.json"); },
       "positions are not kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    AgentRun r(dir, config({log}, path), "cfg-" + std::to_string(&c - cases));
    ASSERT_TRUE(r.WaitAccounted(2)) << r.P().Stderr();
    ASSERT_TRUE(r.P().WaitForStderr(c.logged, 10s)) << r.P().Stderr();
    std::this_thread::sleep_for(1500ms);  // more intervals pass: still one line
    r.Stop();
    size_t n = 0;
    for (const auto& l : r.P().StderrLines())
      if (l.find("state file " + path + ": ") != std::string::npos) ++n;
    EXPECT_EQ(n, c.lines) << r.P().Stderr();
  }
}

// A small file system of its own for the state file, unmounted before the
// directory holding it is removed.
class TmpfsMount {
 public:
  TmpfsMount(std::string dir, const char* options) : path(std::move(dir)) {
    std::filesystem::create_directory(path);
    if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) == 0) {
      mounted = true;
    } else {
      error = std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted; }
  const std::string& Error() const { return error; }

 private:
  std::string path;
  bool mounted = false;
  std::string error;
};

// The state file's file system fills up: one line says so, counting goes on,
// the last good state file stays; once there is room again the state is
// written again, and a restart goes on from the offset it records.
TEST(AgentRestart, FullFileSystemLogsOnceAndWritesAgain) {
  TempDir dir;
  TmpfsMount fs(dir.file("state-fs"), "size=64k");
  if (!fs.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.Error();
  const std::string log = dir.file("app.log"), state = dir.file("state-fs/state.json");
  const std::string filler = dir.file("state-fs/filler");
  testing::WriteFile(log, "");
  Writer w(log);
  w.Write(1000);
  const auto sizeOf = [&] { return static_cast<int64_t>(std::filesystem::file_size(log)); };
  const auto stateAtEnd = [&] {
    std::vector<FileRecord> recs;
    std::string reason;
    if (loadStateFile(state, recs, reason) != LoadOutcome::kLoaded) return false;
    for (const auto& r : recs)
      if (r.Path == log) return r.Offset == sizeOf();
    return false;
  };
  const std::string failed = "state file " + state + ": ";
  const auto failureLines = [&](const Process& p) {
    size_t n = 0;
    for (const auto& l : p.StderrLines())
      if (l.find(failed) != std::string::npos &&
          l.find("positions are not kept until it can be written") != std::string::npos)
        ++n;
    return n;
  };
  {
    AgentRun r(dir, config({log}, state), "run1");
    ASSERT_TRUE(r.WaitAccounted(1000)) << r.P().Stderr();
    ASSERT_TRUE(testing::WaitFor(stateAtEnd, 10s)) << r.P().Stderr();
    const int64_t goodOffset = sizeOf();

    // Fill every page that is left.
    {
      int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      const std::string block(4096, 'x');
      int err = 0;
      for (int i = 0; i < 1000 && err == 0; ++i) {
        if (::write(fd, block.data(), block.size()) < 0) err = errno;
      }
      ::close(fd);
      ASSERT_EQ(err, ENOSPC) << "the file system never filled";
    }
    w.Write(1000);
    ASSERT_TRUE(r.WaitAccounted(2000)) << r.P().Stderr();
    ASSERT_TRUE(r.P().WaitForStderr(failed + "write " + dir.file("state-fs/.state.json.tmp") +
                                        ": " + std::strerror(ENOSPC) +
                                        "; positions are not kept until it can be written",
                                    10s))
        << r.P().Stderr();
    // More intervals while it is full: counting goes on, still one line, and
    // the last state file written is left as it was.
    w.Write(1000);
    ASSERT_TRUE(r.WaitAccounted(3000)) << r.P().Stderr();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(r.Counter("lines_total"), 3000u);
    EXPECT_EQ(failureLines(r.P()), 1u) << r.P().Stderr();
    EXPECT_EQ(recordedOffset(state, log), goodOffset);

    std::filesystem::remove(filler);
    ASSERT_TRUE(r.P().WaitForStderr(failed + "written again", 10s)) << r.P().Stderr();
    EXPECT_TRUE(testing::WaitFor(stateAtEnd, 10s));
    r.Stop();
    EXPECT_EQ(failureLines(r.P()), 1u) << r.P().Stderr();
  }
  // The restart reads only what was written after the stop.
  w.Write(500);
  AgentRun r2(dir, config({log}, state), "run2");
  ASSERT_TRUE(r2.WaitAccounted(500)) << r2.P().Stderr();
  EXPECT_FALSE(testing::WaitFor([&] { return r2.Accounted() > 500; }, 1500ms));
  EXPECT_EQ(r2.Accounted(), 500u);
  r2.Stop();
}

// A state file from another set of logs is ignored for the paths it lacks;
// without state_file nothing is written anywhere.
TEST(AgentRestart, ForeignRecordsIgnoredAndNoStateWithoutTheKey) {
  TempDir dir;
  const std::string log = dir.file("app.log"), state = dir.file("state.json");
  testing::WriteFile(log, "one\ntwo\nthree\n");
  ASSERT_TRUE(writeStateFile(state, {{"/elsewhere/other.log", 1, 2, {0, 0}, 999}}).ok());
  {
    AgentRun r(dir, config({log}, state), "run1");
    ASSERT_TRUE(r.WaitAccounted(3)) << r.P().Stderr();
    r.Stop();
    auto recs = loadState(state);
    EXPECT_EQ(recordedOffset(state, log), 14);
    EXPECT_EQ(recordedOffset(state, "/elsewhere/other.log"), 999) << "kept for when it comes back";
  }
  // The first run's state file and the lock beside it; the second run has no state_file.
  std::filesystem::remove(state);
  std::filesystem::remove(state + ".lock");
  const auto before = std::filesystem::last_write_time(dir.path());
  {
    AgentRun r(dir, config({log}, ""), "run2");
    ASSERT_TRUE(r.WaitAccounted(3)) << r.P().Stderr();
    std::this_thread::sleep_for(1500ms);
    r.Stop();
  }
  // Only the configuration files this test wrote are in the directory.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "app.log" || name.ends_with(".json")) << name;
    EXPECT_NE(name, "state.json");
  }
  (void)before;
}

}  // namespace
}  // namespace quellan
