// The built agent's one promise, its counts, where a real host makes it hard:
// logrotate copying and truncating a file whose copies the pattern matches
// too, and a matching file the agent is not allowed to read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

json patternConfig(const std::string& pattern) {
  return {{"logs", {pattern}},
          {"start_at_end", false},
          {"poll_interval_ms", 50},
          {"batch_interval_sec", 1}};
}

// The ERROR count of /api/metrics' "levels"; UINT64_MAX without an answer.
uint64_t errorLines(LimitedAgent& agent) {
  std::string raw = testing::HttpGet(agent.Port(), "/api/metrics");
  size_t at = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 200 ", 0) != 0 || at == std::string::npos) return UINT64_MAX;
  json j = json::parse(raw.substr(at + 4), nullptr, false);
  if (!j.is_object() || !j.contains("levels")) return UINT64_MAX;
  return j["levels"].value("ERROR", uint64_t{0});
}

// Whether every file of `paths` is listed as read to its end.
bool allReadToEnd(LimitedAgent& agent, const std::vector<std::string>& paths) {
  json files = agent.Files();
  for (const auto& p : paths) {
    bool done = false;
    for (const auto& f : files)
      if (f.value("path", "") == p)
        done = f.value("offset", int64_t{-1}) == f.value("size", int64_t{-2});
    if (!done) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// copytruncate under a pattern that matches the copies

// A writer appends numbered lines at a steady rate while logrotate copies and
// truncates the file three times, its copies app.log.1, ... matched by the
// pattern too. Every copy begins with lines already counted from app.log and
// continues from there: no line is counted twice. Only the lines written
// between logrotate's copy and its truncation are in no file; they alone may
// be missing. The window is measured from what the files hold at the end.
// The scan often finds a copy that logrotate is still writing, empty or
// part-written.
TEST(CountOnce, LogrotateCopytruncateUnderAPatternMatchingTheCopies) {
  const char* logrotate = "/usr/sbin/logrotate";
  if (access(logrotate, X_OK) != 0) GTEST_SKIP() << "logrotate is not installed";
  constexpr int kLines = 40000, kPerTick = 10, kRotations = 3;  // 10,000 lines a second
  TempDir dir;
  const std::string logs = dir.file("logs"), log = logs + "/app.log";
  ASSERT_TRUE(std::filesystem::create_directories(logs));
  const std::string conf = dir.file("logrotate.conf"), state = dir.file("logrotate.state");
  testing::WriteFile(conf, log + " {\n  rotate 5\n  copytruncate\n  missingok\n  nocompress\n}\n");
  ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);

  LimitedAgent agent(dir, patternConfig(logs + "/app.log*"));
  ASSERT_TRUE(agent.WaitServing()) << agent.proc->Stderr();
  ASSERT_TRUE(testing::WaitFor([&] { return allReadToEnd(agent, {log}); }, 60s))
      << agent.Files().dump();

  // Each tick one write of whole lines, so that a copy never holds half a line.
  std::atomic<int> written{0};
  std::thread writer([&] {
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; n < kLines; n += kPerTick) {
      std::string chunk;
      for (int i = n; i < n + kPerTick; ++i) chunk += "INFO seq " + std::to_string(i) + "\n";
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
      written.store(n + kPerTick);
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  });
  const std::string cmd = std::string(logrotate) + " -f -s '" + state + "' '" + conf + "' 2>&1";
  for (int r = 1; r <= kRotations; ++r) {
    const int at = r * kLines / (kRotations + 1);
    EXPECT_TRUE(testing::WaitFor([&] { return written.load() >= at; }, 60s)) << r;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  writer.join();
  ::close(fd);
  ASSERT_EQ(written.load(), kLines);

  // What the files hold: each number once, and the numbers in none of them
  // in one run for each rotation.
  std::vector<std::string> files = {log};
  for (int k = 1; k <= kRotations; ++k) files.push_back(log + "." + std::to_string(k));
  ASSERT_FALSE(std::filesystem::exists(log + "." + std::to_string(kRotations + 1)));
  std::vector<int> held(kLines, 0);
  for (const auto& path : files) {
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    std::ifstream in(path);
    std::string level, seq;
    int n = 0;
    while (in >> level >> seq >> n) {
      ASSERT_TRUE(level == "INFO" && seq == "seq" && n >= 0 && n < kLines) << path;
      ++held[n];
    }
  }
  int window = 0, runs = 0;
  for (int n = 0; n < kLines; ++n) {
    ASSERT_LE(held[n], 1) << "line " << n << " is in two files";
    if (held[n] == 0) {
      ++window;
      if (n == 0 || held[n - 1] != 0) ++runs;
    }
  }
  EXPECT_LE(runs, kRotations) << "lines missing from the files outside the copy-truncate gaps";

  // Once every file is read to its end, a marker of its own level: counted,
  // it comes after everything read before it.
  ASSERT_TRUE(testing::WaitFor([&] { return allReadToEnd(agent, files); }, 60s))
      << agent.Files().dump();
  testing::AppendFile(log, "ERROR marker\n");
  ASSERT_TRUE(testing::WaitFor([&] { return errorLines(agent) == 1; }, 60s))
      << agent.proc->Stderr();
  const uint64_t counted = agent.Lines() - 1;
  std::cout << "copytruncate x" << kRotations << " under app.log*: written " << kLines
            << ", counted " << counted << ", in no file (copy-to-truncate window) " << window
            << " in " << runs << " runs\n";
  EXPECT_LE(counted, uint64_t{kLines}) << "a line counted twice: " << agent.Files().dump();
  EXPECT_GE(counted, static_cast<uint64_t>(kLines - window)) << "a line that a file holds was not counted";
  EXPECT_EQ(agent.Files().size(), files.size()) << agent.Files().dump();
  agent.Stop();
}

// ---------------------------------------------------------------------------
// The agent's own files under its own pattern

// The state file at `state` as one open file: its inode and the offset it
// records for `path` (-1 without a readable record). Read through the
// descriptor it was stat'ed by, so that a rename in between cannot pair one
// file's inode with another's contents.
std::pair<ino_t, int64_t> recordedOffset(const std::string& state, const std::string& path) {
  const int fd = ::open(state.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, -1};
  struct stat st {};
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  if (::fstat(fd, &st) == 0)
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  json doc = json::parse(text, nullptr, false);
  if (n < 0 || !doc.is_object() || !doc.contains("files") || !doc["files"].is_array())
    return {st.st_ino, -1};
  for (const auto& f : doc["files"])
    if (f.value("path", "") == path) return {st.st_ino, f.value("offset", int64_t{-1})};
  return {st.st_ino, -1};
}

// The state file, rewritten (a new inode) at every interval, its temporary
// file and its lock file all lie in the directory the pattern reads: none is
// followed, none gives a line.
TEST(CountOnce, OwnStateFilesUnderThePatternAreNeverRead) {
  TempDir dir;
  const std::string run = dir.file("run"), state = run + "/state.json";
  ASSERT_TRUE(std::filesystem::create_directories(run));
  testing::WriteFile(run + "/app.log", "INFO first\n");
  json cfg = patternConfig(run + "/*");
  cfg["state_file"] = state;
  LimitedAgent agent(dir, cfg);
  ASSERT_TRUE(agent.WaitServing()) << agent.proc->Stderr();
  ASSERT_TRUE(agent.WaitLines(1)) << agent.proc->Stderr();
  // Three rewrites of the state file, each a new file (a new inode beside the
  // one it replaces) that a scan may find. The file is rewritten only when a
  // position moved, so each rewrite is awaited as the one that records the
  // line appended last, and only then is another appended. A rewrite may get
  // the inode number of the file before last, freed by the rename in
  // between: a rewrite is told by what it records, not by a number never
  // seen before.
  const std::string log = run + "/app.log";
  uint64_t written = 1;
  ino_t replaced = 0;
  for (int rewrite = 1; rewrite <= 3; ++rewrite) {
    const auto end = static_cast<int64_t>(std::filesystem::file_size(log));
    std::pair<ino_t, int64_t> seen;
    auto recordsEnd = [&] {
      seen = recordedOffset(state, log);
      return seen.second == end;
    };
    ASSERT_TRUE(testing::WaitFor(recordsEnd, 30s))
        << "rewrite " << rewrite << ": the state file records offset " << seen.second << ", not "
        << end << "\n"
        << agent.proc->Stderr();
    EXPECT_NE(seen.first, replaced) << "rewrite " << rewrite << " was not a new file";
    replaced = seen.first;
    testing::AppendFile(log, "INFO more\n");
    ++written;
  }
  ASSERT_TRUE(std::filesystem::exists(state + ".lock"));
  testing::AppendFile(log, "ERROR marker\n");
  ASSERT_TRUE(testing::WaitFor([&] { return errorLines(agent) == 1; }, 30s));
  EXPECT_EQ(agent.Lines(), written + 1);
  json files = agent.Files();
  ASSERT_EQ(files.size(), 1u) << files.dump();
  EXPECT_EQ(files[0].value("path", ""), log);
}

// ---------------------------------------------------------------------------
// A match the agent may not read

// A file of another user, mode 0600, under the pattern (as root the agent
// runs as nobody; otherwise the file is the test user's own with mode 0):
// listed in /api/files as "error" with its reason, counted in files_waiting,
// logged once however many scans find it, named by -check; once it may be
// read, it is read.
TEST(CountOnce, UnreadableMatchIsListedCountedLoggedOnceAndNamedByCheck) {
  ChildSetup setup;
  std::string why;
  if (!testing::unprivilegedSetup(setup, why)) GTEST_SKIP() << why;
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string logs = dir.file("logs"), secret = logs + "/secret.log";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  testing::WriteFile(logs + "/a.log", "INFO readable\n");
  ASSERT_EQ(chmod((logs + "/a.log").c_str(), 0644), 0);
  testing::WriteFile(secret, "INFO secret\n");
  ASSERT_EQ(chmod(secret.c_str(), setup.switchUser ? 0600 : 0), 0);
  const std::string pattern = logs + "/*.log";
  const std::string reason = "open " + secret + ": Permission denied";

  LimitedAgent agent(dir, patternConfig(pattern), setup);
  ASSERT_TRUE(agent.WaitServing()) << agent.proc->Stderr();
  ASSERT_EQ(testing::runningAs(agent.Pid()), setup.switchUser ? setup.uid : geteuid());
  ASSERT_TRUE(agent.WaitLines(1)) << agent.proc->Stderr();
  auto listedAs = [&](const std::string& path) {
    for (const auto& f : agent.Files())
      if (f.value("path", "") == path) return f;
    return json::object();
  };
  ASSERT_TRUE(testing::WaitFor([&] { return listedAs(secret).value("state", "") == "error"; }))
      << agent.Files().dump();
  EXPECT_EQ(listedAs(secret).value("last_error", ""), reason);
  EXPECT_EQ(listedAs(secret).value("pattern", ""), pattern);
  EXPECT_EQ(agent.Exposed("files_waiting"), 1u);
  EXPECT_EQ(agent.Exposed("files_followed"), 1u);

  // New files make the agent scan again; the unreadable one is not said again.
  for (int i = 0; i < 3; ++i) {
    const std::string more = logs + "/more" + std::to_string(i) + ".log";
    testing::WriteFile(more, "INFO more\n");
    ASSERT_EQ(chmod(more.c_str(), 0644), 0);
    ASSERT_TRUE(agent.WaitLines(2 + i)) << agent.proc->Stderr();
  }
  size_t said = 0;
  for (const auto& m : agent.proc->StderrMessages())
    if (m.find(reason) != std::string::npos) ++said;
  EXPECT_EQ(said, 1u) << agent.proc->Stderr();
  EXPECT_EQ(agent.Exposed("files_waiting"), 1u);
  EXPECT_EQ(agent.Lines(), 4u);

  {
    SCOPED_TRACE("-check");
    Process check({testing::AgentBinary(), "-check", "-config", dir.file("agent.json"), "-addr",
                   "127.0.0.1:" + std::to_string(testing::FreePort())},
                  setup);
    EXPECT_EQ(check.Wait(20s), 1) << check.Stderr();
    EXPECT_NE(check.Stderr().find("log pattern " + pattern + ": " + secret +
                                  " cannot be read: Permission denied"),
              std::string::npos)
        << check.Stderr();
  }

  // Readable now: read from its start, once. The change of mode is an event
  // of the directory, so this comes well before the once-a-minute sweep.
  ASSERT_EQ(chmod(secret.c_str(), 0644), 0);
  ASSERT_TRUE(testing::WaitFor([&] { return listedAs(secret).value("state", "") == "reading"; },
                               20s))
      << agent.Files().dump();
  ASSERT_TRUE(agent.WaitLines(5)) << agent.proc->Stderr();
  EXPECT_EQ(agent.Exposed("files_waiting"), 0u);
  testing::AppendFile(secret, "INFO secret again\n");
  ASSERT_TRUE(agent.WaitLines(6)) << agent.proc->Stderr();
  EXPECT_EQ(agent.Lines(), 6u);
  agent.Stop();
}

}  // namespace
}  // namespace quellan
