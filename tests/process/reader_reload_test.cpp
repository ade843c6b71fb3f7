// The agent's one reader, as a whole process: many configured paths cost no
// thread and no inotify instance each, and a reload that adds and removes
// literal paths and patterns on the running reader counts every line once.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "configured_agent.h"
#include "test_util.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Process;
using testing::TempDir;
using Agent = testing::ConfiguredAgent;
using testing::CountEntries;

// The body of a 200 answer to GET `path`; empty otherwise.
std::string body(int port, const std::string& path) {
  std::string raw = testing::HttpGet(port, path);
  size_t at = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 200 ", 0) != 0 || at == std::string::npos) return "";
  return raw.substr(at + 4);
}

// The value of one line of the text exposition; UINT64_MAX when absent.
uint64_t exposed(int port, const std::string& name) {
  std::string text = body(port, "/metrics");
  size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return UINT64_MAX;
  return std::stoull(text.substr(at + name.size() + 2));
}

// The entry each file of /api/files is listed under, by path.
std::map<std::string, std::string> listed(int port) {
  std::map<std::string, std::string> out;
  json j = json::parse(body(port, "/api/files"), nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& f : j) out[f.value("path", "")] = f.value("pattern", "");
  return out;
}

// Descriptors of the process at `proc` that are inotify instances.
size_t inotifyInstances(const std::string& proc) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code lec;
    n += std::filesystem::read_symlink(e.path(), lec).string() == "anon_inode:inotify";
  }
  return n;
}

// One path and 200 paths: the same threads, one inotify instance, every file
// read (its lines at start and one written later).
TEST(ReaderScale, ManyLiteralPathsShareOneThreadAndOneInotifyInstance) {
  std::map<size_t, size_t> threadsFor;
  for (size_t n : {size_t{1}, size_t{200}}) {
    SCOPED_TRACE(std::to_string(n) + " paths");
    TempDir dir;
    json logs = json::array();
    for (size_t i = 0; i < n; ++i) {
      const std::string p = dir.file(fmt::format("f{}.log", i));
      testing::WriteFile(p, "INFO first\nINFO second\n");
      logs.push_back(p);
    }
    Agent agent(dir, {{"logs", logs},
                      {"start_at_end", false},
                      {"poll_interval_ms", 50},
                      {"batch_interval_sec", 1}});
    ASSERT_TRUE(agent.ok) << agent.proc->Stderr();
    ASSERT_TRUE(
        testing::WaitFor([&] { return testing::AgentLinesTotal(agent.port) == 2 * n; }, 30s))
        << testing::AgentLinesTotal(agent.port);
    ASSERT_TRUE(testing::WaitFor([&] { return exposed(agent.port, "files_followed") == n; }, 20s));
    EXPECT_EQ(exposed(agent.port, "files_waiting"), 0u);
    for (const auto& p : logs) testing::AppendFile(p.get<std::string>(), "INFO later\n");
    ASSERT_TRUE(
        testing::WaitFor([&] { return testing::AgentLinesTotal(agent.port) == 3 * n; }, 30s))
        << testing::AgentLinesTotal(agent.port);
    threadsFor[n] = CountEntries(agent.ProcDir() + "/task");
    EXPECT_EQ(inotifyInstances(agent.ProcDir()), 1u);
    agent.Stop();
  }
  EXPECT_EQ(threadsFor[200], threadsFor[1]);
}

// Literal paths and patterns added and removed by two reloads while a kept
// path and a kept pattern's file are written without a pause. Every line of a
// followed file is counted once: the added entries are read from their start,
// the removed ones' later lines are not counted, and a file that moves from a
// removed entry to an added one (a pattern to a literal path, a literal path to
// a pattern) is not read again. One inotify instance, so one reader, throughout.
TEST(ReaderReload, EntriesAndPatternsComeAndGoOnOneReader) {
  TempDir dir;
  for (const char* sub : {"p", "q", "r"}) std::filesystem::create_directory(dir.file(sub));
  const std::string a = dir.file("a.log"), b = dir.file("b.log"), c = dir.file("c.log");
  const std::string x = dir.file("p/x.log"), y = dir.file("q/y.log"), z = dir.file("r/z.log");
  const std::string pp = dir.file("p/*.log"), qp = dir.file("q/*.log"), rp = dir.file("r/*.log"),
                    cp = dir.file("c*.log");
  testing::WriteFile(a, "");
  testing::WriteFile(x, "");
  testing::WriteFile(b, "INFO b\nINFO b\nINFO b\n");
  testing::WriteFile(z, "INFO z\nINFO z\nINFO z\nINFO z\n");
  testing::WriteFile(c, "INFO c\nINFO c\n");
  testing::WriteFile(y, "INFO y\nINFO y\nINFO y\n");
  Agent agent(dir, {{"logs", {a, b, pp, rp}},
                    {"start_at_end", false},
                    {"poll_interval_ms", 50},
                    {"batch_interval_sec", 1},
                    {"line_queue_size", 200000}});
  ASSERT_TRUE(agent.ok) << agent.proc->Stderr();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::AgentLinesTotal(agent.port) == 7; }, 20s));
  EXPECT_EQ(inotifyInstances(agent.ProcDir()), 1u);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> written{0};
  std::thread writer([&] {
    while (!stop) {
      std::string chunk;
      for (int i = 0; i < 20; ++i) chunk += "INFO kept line\n";
      testing::AppendFile(a, chunk);
      testing::AppendFile(x, chunk);
      written += 40;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(300ms);  // the writer runs across the reload
  // b and r/*.log go, c and q/*.log come.
  ASSERT_TRUE(agent.ReloadLogs({c, a, qp, pp}));
  testing::AppendFile(b, "INFO after removal\n");
  testing::AppendFile(z, "INFO after removal\n");
  testing::AppendFile(c, "INFO c2\n");
  testing::AppendFile(y, "INFO y2\n");
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto l = listed(agent.port);
        return l[c] == c && l[y] == qp;
      },
      20s));
  // q/*.log goes while its file comes as a literal path; c's literal path goes
  // while a pattern that matches it comes.
  ASSERT_TRUE(agent.ReloadLogs({a, pp, y, cp}));
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto l = listed(agent.port);
        return l[c] == cp && l[y] == y;
      },
      20s));
  testing::AppendFile(c, "INFO c3\n");
  testing::AppendFile(y, "INFO y3\n");
  std::this_thread::sleep_for(300ms);
  stop = true;
  writer.join();

  const uint64_t want = 7 + written.load() + 3 + 4 + 2;
  uint64_t lines = 0, dropped = 0;
  EXPECT_TRUE(testing::WaitFor(
      [&] { return testing::AgentCounters(agent.port, lines, dropped) && lines >= want; }, 30s));
  std::this_thread::sleep_for(500ms);  // several polls: a line counted twice would show by now
  ASSERT_TRUE(testing::AgentCounters(agent.port, lines, dropped));
  EXPECT_EQ(lines, want);
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(inotifyInstances(agent.ProcDir()), 1u);
  agent.Stop();
}

// Each source's lines from /api/metrics, by its labels as "k=v,k=v" ("" for none).
std::map<std::string, uint64_t> sourceLines(int port) {
  std::map<std::string, uint64_t> out;
  json j = json::parse(body(port, "/api/metrics"), nullptr, false);
  if (!j.is_object() || !j.contains("sources")) return out;
  for (const auto& s : j["sources"]) {
    std::string key;
    for (const auto& [k, v] : s["labels"].items()) key += (key.empty() ? "" : ",") + k + "=" + v.get<std::string>();
    out[key] = s.value("lines", uint64_t{0});
  }
  return out;
}

std::string shown(const std::map<std::string, uint64_t>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += "[" + k + "]=" + std::to_string(v) + " ";
  return out;
}

// Lines count toward the source of the first entry that names their file; a
// reload that relabels an entry moves its new lines to the new source, and a
// source whose labels stay keeps its counts. Without labels again the
// documents lose "sources" and "labels".
TEST(ReaderReload, SourcesFollowTheEntriesLabels) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("n"));
  const std::string a = dir.file("n/a.log"), b = dir.file("b.log"), p = dir.file("p.log");
  testing::WriteFile(a, "INFO a\nERROR a\n");
  testing::WriteFile(b, "INFO b\n");
  testing::WriteFile(p, "INFO p\nINFO p\nINFO p\n");
  auto entry = [](const std::string& path, json labels) { return json{{"path", path}, {"labels", labels}}; };
  Agent agent(dir, {{"logs", json::array({entry(dir.file("n/*.log"), {{"service", "nginx"}}),
                                          entry(a, {{"service", "shadowed"}}),
                                          entry(b, {{"service", "api"}}), p})},
                    {"start_at_end", false},
                    {"poll_interval_ms", 50},
                    {"batch_interval_sec", 1}});
  ASSERT_TRUE(agent.ok) << agent.proc->Stderr();
  using M = std::map<std::string, uint64_t>;
  const M first = {{"", 3}, {"service=nginx", 2}, {"service=shadowed", 0}, {"service=api", 1}};
  ASSERT_TRUE(testing::WaitFor([&] { return sourceLines(agent.port) == first; }, 20s))
      << shown(sourceLines(agent.port));
  json files = json::parse(body(agent.port, "/api/files"));
  for (const auto& f : files) {
    if (f["path"] == b) {
      EXPECT_EQ(f["labels"], (json{{"service", "api"}}));
    }
    if (f["path"] == p) {
      EXPECT_EQ(f["labels"], json::object());
    }
  }

  // b.log's entry now says "worker": its next lines go there; nginx stays.
  json next = agent.current;
  next["logs"][2] = entry(b, {{"service", "worker"}});
  ASSERT_TRUE(agent.Reload(next));
  testing::AppendFile(b, "INFO b2\nINFO b3\n");
  testing::AppendFile(a, "INFO a2\n");
  const M second = {{"", 3}, {"service=nginx", 3}, {"service=shadowed", 0}, {"service=worker", 2}};
  ASSERT_TRUE(testing::WaitFor([&] { return sourceLines(agent.port) == second; }, 20s))
      << shown(sourceLines(agent.port));

  ASSERT_TRUE(agent.ReloadLogs({a, b, p}));
  EXPECT_TRUE(testing::WaitFor([&] {
    return body(agent.port, "/api/metrics").find("\"sources\"") == std::string::npos &&
           body(agent.port, "/api/files").find("\"labels\"") == std::string::npos;
  }, 10s));
  agent.Stop();
}

// With a state file, a path removed by one reload and added back by the next
// has one record, at the offset counted last: a removed path's record does not
// linger beside the new one for a restart to pick the stale offset from.
TEST(ReaderReload, PathRemovedAndAddedBackKeepsOneStateRecord) {
  TempDir dir;
  const std::string a = dir.file("a.log"), b = dir.file("b.log"), state = dir.file("state.json");
  testing::WriteFile(a, "INFO a\n");
  testing::WriteFile(b, "INFO b\nINFO b\n");
  Agent agent(dir, {{"logs", {a, b}},
                    {"start_at_end", false},
                    {"poll_interval_ms", 50},
                    {"batch_interval_sec", 1},
                    {"state_file", state}});
  ASSERT_TRUE(agent.ok) << agent.proc->Stderr();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::AgentLinesTotal(agent.port) == 3; }, 20s));
  ASSERT_TRUE(agent.ReloadLogs({a}));
  testing::AppendFile(b, "INFO while removed\n");
  ASSERT_TRUE(agent.ReloadLogs({a, b}));  // added back: read from its start again
  ASSERT_TRUE(testing::WaitFor([&] { return testing::AgentLinesTotal(agent.port) == 6; }, 20s))
      << testing::AgentLinesTotal(agent.port);
  agent.Stop();

  json doc = json::parse(testing::ReadFile(state), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << testing::ReadFile(state);
  std::vector<int64_t> offsetsOfB;
  for (const auto& r : doc["files"])
    if (r.value("path", "") == b) offsetsOfB.push_back(r.value("offset", int64_t{-1}));
  ASSERT_EQ(offsetsOfB.size(), 1u) << doc.dump();
  EXPECT_EQ(offsetsOfB[0], static_cast<int64_t>(std::filesystem::file_size(b)));
}

}  // namespace
}  // namespace quellan
