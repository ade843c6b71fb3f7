// The agent as a whole process under the limits of a real host: a descriptor
// limit that no open can pass while a followed file leaves its path and comes
// back, a directory whose permission an unprivileged agent loses for a while,
// and a task limit that keeps its threads from starting at first.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "configured_agent.h"
#include "limited_agent.h"
#include "test_util.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildSetup;
using testing::LimitedAgent;
using testing::Process;
using testing::TempDir;
using testing::runningAs;
using testing::unprivilegedSetup;

std::string numbered(const std::string& tag, int from, int n) {
  std::string out;
  for (int i = from; i < from + n; ++i) out += "INFO " + tag + " " + std::to_string(i) + "\n";
  return out;
}

// Appends through a descriptor opened once, so that the test can go on
// writing while the file's directory is closed to it (a test that is not root).
class Appender {
 public:
  explicit Appender(const std::string& path)
      : fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) {
    EXPECT_GE(fd, 0) << path;
  }
  ~Appender() {
    if (fd >= 0) ::close(fd);
  }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  void Write(const std::string& s) {
    ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  struct stat Stat() const {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st;
  }

 private:
  int fd;
};

// The position of the descriptor that process `pid` holds on the file `st`
// names (by device and inode, whatever the file is called now and whatever
// its directory allows); -1 when it holds none.
int64_t descriptorPosition(pid_t pid, const struct stat& file) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    if (st.st_dev != file.st_dev || st.st_ino != file.st_ino) continue;
    std::ifstream info(proc + "/fdinfo/" + it->path().filename().string());
    std::string key;
    int64_t pos = -1;
    if (info >> key >> pos && key == "pos:") return pos;
  }
  return -1;
}

// Appends `text` in two halves, waiting after each until the agent has read
// the file to its end. The reader looks at the path right after reading to the
// end, and it is single-threaded: once it has read the second half, it has
// looked at the path (after the first half) as the file stands at that moment.
void appendAndWaitRead(Appender& out, pid_t pid, const std::string& first,
                       const std::string& second) {
  for (const std::string* part : {&first, &second}) {
    out.Write(*part);
    const struct stat st = out.Stat();
    ASSERT_TRUE(testing::WaitFor(
        [&] { return descriptorPosition(pid, st) == static_cast<int64_t>(st.st_size); }, 60s))
        << "position " << descriptorPosition(pid, st) << " of " << st.st_size;
  }
}

// After the file is back: one more line is read, and exactly one more line
// counted, so that a reopen that started the file again from byte 0 (at any
// point up to this line) would have shown.
void expectReadOnceThroughOneMoreLine(LimitedAgent& agent, Appender& out, uint64_t before) {
  ASSERT_TRUE(agent.WaitLines(before, 60s)) << agent.Lines() << "\n" << agent.proc->Stderr();
  out.Write("INFO one more\n");
  ASSERT_TRUE(agent.WaitLines(before + 1, 60s)) << agent.Lines();
  EXPECT_EQ(agent.Lines(), before + 1) << agent.proc->Stderr();
  EXPECT_EQ(agent.Counter("rotate_events_total"), 0u);
}

json followConfig(const std::string& log) {
  return {{"logs", {log}},
          {"start_at_end", false},
          {"poll_interval_ms", 50},
          {"batch_interval_sec", 1}};
}

// ---------------------------------------------------------------------------
// No descriptor to spare

// With the agent's descriptor limit at 0 no open can succeed: a reader that
// let go of the file and had to open it again would fail, and read it from
// byte 0 once it could. The soft limit is put at 0 rather than at the number
// the agent holds: a gap in its descriptor table below that number would let
// an open through. The dashboard needs descriptors too, so counts are read
// only once the limit is back.
TEST(HostLimits, FileLeavingItsPathUnderADescriptorLimitIsNotReadAgain) {
  struct {
    const char* name;
    // Whether another file takes the path while the followed one is away.
    bool replaced;
  } cases[] = {
      // Nothing at the path: the reader keeps its descriptor and never calls
      // open(), so the limit is never met; a reader that reopened would meet it.
      {"renamed away and back", false},
      // Another file at the path: the reader must open it to follow it, meets
      // the limit ("Too many open files"), and keeps the file it has; the
      // original renamed back over the other one is the file it holds.
      {"replaced for a while, then renamed back", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir.file("app.log"), away = dir.file("app.log.away");
    testing::WriteFile(log, numbered("first", 0, 100));
    LimitedAgent agent(dir, followConfig(log));
    ASSERT_TRUE(agent.WaitServing()) << agent.proc->Stderr();
    ASSERT_TRUE(agent.WaitLines(100)) << agent.Lines();
    ASSERT_EQ(agent.Lines(), 100u);
    Appender out(log);

    rlimit before{};
    ASSERT_TRUE(testing::SetSoftLimit(agent.Pid(), RLIMIT_NOFILE, 0, &before));
    ASSERT_EQ(rename(log.c_str(), away.c_str()), 0);
    if (c.replaced) testing::WriteFile(log, "");
    ASSERT_NO_FATAL_FAILURE(
        appendAndWaitRead(out, agent.Pid(), numbered("second", 0, 50), numbered("second", 50, 50)));
    if (c.replaced) {
      ASSERT_TRUE(agent.proc->WaitForStderr("[tail] open " + log + ": Too many open files", 60s))
          << agent.proc->Stderr();
    }
    ASSERT_EQ(rename(away.c_str(), log.c_str()), 0);
    ASSERT_TRUE(testing::SetSoftLimit(agent.Pid(), RLIMIT_NOFILE, before.rlim_cur));

    ASSERT_NO_FATAL_FAILURE(expectReadOnceThroughOneMoreLine(agent, out, 200));
    agent.Stop();
  }
}

// 3,000 files under a pattern at a 1,024 descriptor limit: the files the
// agent could open are kept, the rest wait (said in one line), and once the
// limit is raised every file is read, each line once.
TEST(HostLimits, MoreMatchesThanDescriptorsWaitAndAreAllReadOnce) {
  constexpr int kFiles = 3000;
  ASSERT_TRUE(testing::RaiseFileLimit(8192)) << "needs 8192 descriptors once the limit is raised";
  TempDir dir;
  std::filesystem::create_directories(dir.file("logs"));
  LimitedAgent agent(dir, followConfig(dir.file("logs/*.log")));
  ASSERT_TRUE(agent.WaitServing()) << agent.proc->Stderr();
  // The agent raises its own limit at start; the limit comes down once it runs.
  ASSERT_TRUE(testing::SetSoftLimit(agent.Pid(), RLIMIT_NOFILE, 1024));
  for (int i = 0; i < kFiles; ++i)
    testing::WriteFile(dir.file("logs/f" + std::to_string(i) + ".log"), "INFO first\n");
  const std::string said = "matching files wait for a descriptor";
  ASSERT_TRUE(agent.proc->WaitForStderr(said, 60s)) << agent.proc->Stderr();
  ASSERT_TRUE(testing::SetSoftLimit(agent.Pid(), RLIMIT_NOFILE, 8192));
  ASSERT_TRUE(agent.WaitServing()) << agent.proc->Stderr();
  ASSERT_TRUE(agent.WaitLines(kFiles, 60s)) << agent.Lines();
  for (int i = 0; i < kFiles; ++i)
    testing::AppendFile(dir.file("logs/f" + std::to_string(i) + ".log"), "INFO second\n");
  ASSERT_TRUE(agent.WaitLines(2 * kFiles, 60s)) << agent.Lines();
  // A file let go and read again from its start would have counted by now.
  testing::AppendFile(dir.file("logs/f0.log"), "INFO third\n");
  ASSERT_TRUE(agent.WaitLines(2 * kFiles + 1, 60s)) << agent.Lines();
  EXPECT_EQ(agent.Lines(), uint64_t{2 * kFiles + 1});
  size_t lines = 0;
  for (const auto& m : agent.proc->StderrMessages())
    if (m.find(said) != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1u) << agent.proc->Stderr();
  agent.Stop();
}

// ---------------------------------------------------------------------------
// An agent that is not root

// The followed file's directory loses its permission for 1.5 s: the path can
// be neither looked up nor opened, yet the file held open is the same one.
// Lines written meanwhile make the reader look at the path while it is closed
// (a file whose every change is notified is otherwise looked at only every
// two seconds); all of them are read once, and the file goes on at its offset.
TEST(HostLimits, DirectoryPermissionRemovedForAWhileReadsEveryLineOnce) {
  ChildSetup setup;
  std::string why;
  if (!unprivilegedSetup(setup, why)) GTEST_SKIP() << why;
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string sub = dir.file("logs"), log = sub + "/app.log";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  testing::WriteFile(log, numbered("first", 0, 100));
  ASSERT_EQ(chmod(log.c_str(), 0644), 0);
  LimitedAgent agent(dir, followConfig(log), setup);
  ASSERT_TRUE(agent.WaitServing()) << agent.proc->Stderr();
  ASSERT_EQ(runningAs(agent.Pid()), setup.switchUser ? setup.uid : geteuid());
  ASSERT_TRUE(agent.WaitLines(100)) << agent.Lines();
  ASSERT_EQ(agent.Lines(), 100u);
  Appender out(log);

  const auto closed = std::chrono::steady_clock::now();
  ASSERT_EQ(chmod(sub.c_str(), 0), 0);
  ASSERT_NO_FATAL_FAILURE(
      appendAndWaitRead(out, agent.Pid(), numbered("second", 0, 50), numbered("second", 50, 50)));
  // The rest of the 1.5 s the fault was seen with: each look at the path
  // meanwhile fails.
  std::this_thread::sleep_until(closed + 1500ms);
  ASSERT_EQ(chmod(sub.c_str(), 0755), 0);

  ASSERT_NO_FATAL_FAILURE(expectReadOnceThroughOneMoreLine(agent, out, 200));
  EXPECT_EQ(agent.proc->Stderr().find("Permission denied"), std::string::npos)
      << agent.proc->Stderr();
  agent.Stop();
}

// ---------------------------------------------------------------------------
// No task to spare

// ASAN_OPTIONS as this process has them, with the leak check at exit off.
std::string withoutLeakCheck() {
  const char* now = std::getenv("ASAN_OPTIONS");
  std::string opts = now && *now ? std::string(now) + ":" : std::string();
  return "ASAN_OPTIONS=" + opts + "detect_leaks=0";
}

// A task limit of 1 for the agent's user: while it holds, no thread of the
// agent can start. The agent says so, keeps trying and does not abort; once
// the limit is raised it starts everything, follows its file and stops in
// order; a stop asked while nothing could start yet also ends it in order.
// Root is not bound by the limit, so as root the agent runs as nobody. The
// user's other tasks all count against the limit, so 1 holds however many
// there are.
TEST(HostLimits, ThreadsThatCannotStartAreRetriedNotAborted) {
  ChildSetup setup;
  std::string why;
  if (!unprivilegedSetup(setup, why)) GTEST_SKIP() << why;
  setup.softLimits.push_back({RLIMIT_NPROC, 1});
  // LeakSanitizer, where the agent is built with it, checks at exit from a
  // task of its own, which the limit would not let it start.
  setup.env.push_back(withoutLeakCheck());
  const std::string cannot = "cannot start a task: Resource temporarily unavailable; retrying";
  for (bool raise : {true, false}) {
    SCOPED_TRACE(raise ? "limit raised, then stopped" : "stopped under the limit");
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string log = dir.file("app.log");
    testing::WriteFile(log, numbered("first", 0, 100));
    ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    LimitedAgent agent(dir, followConfig(log), setup);
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          return agent.proc->Stderr().find(cannot) != std::string::npos || !agent.proc->Running();
        },
        60s));
    ASSERT_TRUE(agent.proc->Running()) << "ended with " << agent.proc->Wait(0ms) << "\n"
                                       << agent.proc->Stderr();
    ASSERT_EQ(runningAs(agent.Pid()), setup.switchUser ? setup.uid : geteuid());
    EXPECT_NE(agent.proc->Stderr().find(cannot), std::string::npos) << agent.proc->Stderr();
    if (!raise) {
      agent.Stop();
      continue;
    }
    rlimit limit{};
    ASSERT_TRUE(testing::SetSoftLimit(agent.Pid(), RLIMIT_NPROC, 1, &limit));
    ASSERT_TRUE(testing::SetSoftLimit(agent.Pid(), RLIMIT_NPROC, limit.rlim_max));
    ASSERT_TRUE(agent.WaitServing()) << agent.proc->Stderr();
    ASSERT_TRUE(agent.WaitLines(100)) << agent.Lines() << "\n" << agent.proc->Stderr();
    testing::AppendFile(log, numbered("second", 0, 100));
    ASSERT_TRUE(agent.WaitLines(200)) << agent.Lines();
    EXPECT_EQ(agent.Lines(), 200u);
    EXPECT_EQ(agent.proc->Stderr().find("task failed"), std::string::npos) << agent.proc->Stderr();
    agent.Stop();
  }
}

// A user that no process runs as, so that the agent's tasks are all its
// tasks; -1 when none is found in the range looked at.
uid_t unusedUid() {
  std::set<uid_t> used;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0) used.insert(st.st_uid);
  }
  // Spread by process, so that two runs side by side are unlikely to meet.
  const uid_t base = 61000 + static_cast<uid_t>(getpid() % 2000) * 2;
  for (uid_t u = base; u < base + 200; ++u)
    if (!used.count(u)) return u;
  return uid_t(-1);
}

// The task limit raised one task at a time from 1, so that every thread the
// agent starts meets it in turn: the signal watcher, each task, the dashboard
// server's own threads; later the classification pool, with no room left at
// all. Wherever a thread cannot start the agent says so and goes on, retrying
// its tasks and serving and classifying on the threads it has; it never
// aborts, counts every line and stops in order. The agent runs as a user of
// its own, so that the user's tasks are the agent's tasks.
TEST(HostLimits, ThreadsAllowedOneAtATimeNeverAbort) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as a user of its own";
  const uid_t uid = unusedUid();
  if (uid == uid_t(-1) || !testing::CanRunAs(uid, uid, testing::AgentBinary()))
    GTEST_SKIP() << "cannot run " << testing::AgentBinary() << " as an unused user";
  ChildSetup setup;
  setup.switchUser = true;
  setup.uid = uid;
  setup.gid = uid;
  setup.softLimits.push_back({RLIMIT_NPROC, 1});
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string log = dir.file("app.log");
  testing::WriteFile(log, numbered("first", 0, 100));
  ASSERT_EQ(chmod(log.c_str(), 0644), 0);
  json cfg = followConfig(log);
  cfg["line_queue_size"] = 200000;  // the backlog below fits: none dropped
  LimitedAgent agent(dir, cfg, setup);
  const std::string task = "/proc/" + std::to_string(agent.Pid()) + "/task";
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return agent.proc->Stderr().find("cannot start a task: ") != std::string::npos ||
               !agent.proc->Running();
      },
      60s));
  ASSERT_EQ(runningAs(agent.Pid()), uid);

  auto serving = [&] { return agent.Port() > 0 && agent.Lines() != UINT64_MAX; };
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (!serving()) {
    ASSERT_TRUE(agent.proc->Running()) << "ended with " << agent.proc->Wait(0ms) << "\n"
                                       << agent.proc->Stderr();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << agent.proc->Stderr();
    const size_t tasks = testing::CountEntries(task);
    ASSERT_TRUE(testing::SetSoftLimit(agent.Pid(), RLIMIT_NPROC, tasks + 1));
    // The next try (at most a second away) takes the room, or the agent is
    // serving with the threads it has.
    testing::WaitFor([&] { return testing::CountEntries(task) > tasks || serving(); }, 10s);
  }
  ASSERT_TRUE(agent.WaitLines(100)) << agent.Lines() << "\n" << agent.proc->Stderr();

  // No room for another thread: a backlog large enough for the pool is
  // classified on the aggregator's own thread.
  ASSERT_TRUE(testing::SetSoftLimit(agent.Pid(), RLIMIT_NPROC, 1));
  testing::AppendFile(log, numbered("second", 0, 50000));
  ASSERT_TRUE(agent.WaitLines(50100, 120s)) << agent.Lines() << "\n" << agent.proc->Stderr();
  EXPECT_EQ(agent.Lines(), 50100u);
  EXPECT_EQ(agent.Counter("dropped_lines_total"), 0u);
  EXPECT_TRUE(agent.proc->WaitForStderr("[agg] cannot start a classification thread: ", 10s))
      << agent.proc->Stderr();

  rlimit limit{};
  ASSERT_TRUE(testing::SetSoftLimit(agent.Pid(), RLIMIT_NPROC, 1, &limit));
  ASSERT_TRUE(testing::SetSoftLimit(agent.Pid(), RLIMIT_NPROC, limit.rlim_max));
  EXPECT_EQ(agent.proc->Stderr().find("task failed"), std::string::npos) << agent.proc->Stderr();
  agent.Stop();
}

}  // namespace
}  // namespace quellan
