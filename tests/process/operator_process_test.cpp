// What the agent tells its operator and how it takes operator actions: config
// feedback, -check, SIGHUP reload, SIGPIPE.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "operator_fixture.h"

namespace quellan {
namespace {

// Whether the process at /proc/<pid> `proc` has `path` open.
bool holdsOpen(const std::string& proc, const std::string& path) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec) == path) return true;
  }
  return false;
}

// The socket inodes that a /proc/<pid>/net table lists, with the state
// column of the TCP tables ("0A" is listening); `inodeColumn` counts from 0.
std::map<std::string, std::string> socketTable(const std::string& file, size_t inodeColumn) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() > inodeColumn) out[w[inodeColumn]] = w.size() > 3 ? w[3] : "";
  }
  return out;
}

// What a process holds open, as a reload could leave it behind.
struct Held {
  std::multiset<std::string> named;  // every descriptor but sockets, by what it names
  size_t sockets = 0;      // listeners and Unix sockets (curl's wake-up pair among them)
  size_t connections = 0;  // TCP sockets neither listening nor Unix: the test's own
                           // requests, open or closing (a closed one is in no table)
  size_t threads = 0;
  std::string listing;     // every descriptor, for the failure message

  bool sameAs(const Held& o) const {
    return named == o.named && sockets == o.sockets && threads == o.threads;
  }
};

// The agent here posts nowhere, so every TCP connection it holds is one of
// the test's requests to its dashboard; their closing takes its own time.
Held held(const std::string& proc) {
  Held h;
  std::map<std::string, std::string> tcp = socketTable(proc + "/net/tcp", 9);
  tcp.merge(socketTable(proc + "/net/tcp6", 9));
  const std::map<std::string, std::string> unixSockets = socketTable(proc + "/net/unix", 6);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code lec;
    const std::string what = std::filesystem::read_symlink(e.path(), lec).string();
    h.listing += " " + e.path().filename().string() + "=" + what;
    if (what.rfind("socket:[", 0) != 0) {
      h.named.insert(what);
      continue;
    }
    const std::string inode = what.substr(8, what.size() - 9);
    auto t = tcp.find(inode);
    const bool kept = unixSockets.count(inode) > 0 || (t != tcp.end() && t->second == "0A");
    (kept ? h.sockets : h.connections) += 1;
  }
  h.threads = CountEntries(proc + "/task");
  return h;
}

uint64_t batchesSent(int port) {
  std::string raw = testing::HttpGet(port, "/api/metrics");
  size_t body = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 200 ", 0) != 0 || body == std::string::npos) return 0;
  auto j = json::parse(raw.substr(body + 4), nullptr, false);
  return j.is_object() ? j["counters"].value("batches_sent_total", uint64_t{0}) : 0;
}

std::string agentAddr() { return "127.0.0.1:" + std::to_string(testing::FreePort()); }

// ---------------------------------------------------------------------------
// Config feedback

TEST(OperatorFeedback, ConfigMistakesAreNamed) {
  TempDir dir;
  testing::WriteFile(dir.file("typo.json"),
                     R"({"log": ["a.log"], "endpiont": "x", "zzzzzzzz": 1})");
  testing::WriteFile(dir.file("type.json"), "{\n  \"logs\": [],\n    \"endpoint\": 42\n}");
  testing::WriteFile(dir.file("syntax.json"), "{\"logs\": [\"a.log\" }");
  testing::WriteFile(dir.file("nul.json"), R"({"logs": ["a\u0000b"]})");
  testing::WriteFile(dir.file("utf8.json"),
                     "{\"logs\": [\"ok.log\", \"a\xff"
                     "b\"]}");
  {
    std::ofstream big(dir.file("big.json"));
    big << "{\"x\": \"" << std::string((16 << 20) + 1, 'x') << "\"}";
  }
  mkfifo(dir.file("fifo").c_str(), 0600);
  struct {
    std::string file;
    int status;
    std::vector<std::string> want;  // leading lines
  } cases[] = {
      {"typo.json",
       -1,
       {"config: unknown key \"log\" ignored (did you mean \"logs\"?)",
        "config: unknown key \"endpiont\" ignored (did you mean \"endpoint\"?)",
        "config: unknown key \"zzzzzzzz\" ignored"}},
      {"type.json",
       1,
       {"config load error: " + dir.file("type.json") +
        ":3:17: expected a string for \"endpoint\""}},
      {"syntax.json",
       1,
       {"config load error: " + dir.file("syntax.json") + ":1:19: unexpected '}'; expected ']'"}},
      {"nul.json",
       1,
       {"config load error: " + dir.file("nul.json") +
        ":1:11: log path \"a\\u0000b\" contains a NUL byte"}},
      {"utf8.json",
       1,
       {"config load error: " + dir.file("utf8.json") +
        ":1:21: log path \"a\xEF\xBF\xBD"
        "b\" is not valid UTF-8"}},
      {"big.json", 1, {"config load error: read " + dir.file("big.json") + ": larger than 16 MiB"}},
      {"fifo", 1, {"config load error: read " + dir.file("fifo") + ": not a regular file"}},
      {"/dev/zero", 1, {"config load error: read /dev/zero: not a regular file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = c.file[0] == '/' ? c.file : dir.file(c.file);
    Process p({testing::AgentBinary(), "-addr", agentAddr(), "-config", path});
    if (c.status < 0) {
      ASSERT_TRUE(p.WaitForStderr("dashboard: "));
      p.Signal(SIGTERM);
      EXPECT_EQ(p.Wait(), 0);
    } else {
      EXPECT_EQ(p.Wait(30s), c.status);
    }
    auto m = p.StderrMessages();
    ASSERT_GE(m.size(), c.want.size()) << p.Stderr();
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(m[i], c.want[i]);
  }
}

TEST(OperatorFeedback, ArgumentsAfterTheOptionsAreNamed) {
  TempDir dir;
  const std::string addr = agentAddr();
  Process p({testing::AgentBinary(), "-addr", addr, "-logs", dir.file("a.log"), "a.log", "-addr",
             "127.0.0.1:1"});
  ASSERT_TRUE(p.WaitForStderr("dashboard: "));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  auto m = p.StderrMessages();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0], "ignoring arguments after \"a.log\": -addr 127.0.0.1:1");
  EXPECT_NE(p.Stderr().find("dashboard: http://" + addr + "\n"), std::string::npos);
}

// The start line names the address really listened on, and it answers.
TEST(OperatorFeedback, StartLineNamesTheBoundPort) {
  for (std::string addr : {"127.0.0.1:0", "127.0.0.1:", ":0"}) {
    SCOPED_TRACE(addr);
    Process p({testing::AgentBinary(), "-addr", addr, "-logs", ","});
    ASSERT_TRUE(p.WaitForStderr("dashboard: "));
    std::string line;
    for (const auto& m : p.StderrMessages()) {
      if (m.rfind("dashboard: http://", 0) == 0) line = m;
    }
    const std::string host = addr[0] == ':' ? "localhost" : "127.0.0.1";
    ASSERT_EQ(line.rfind("dashboard: http://" + host + ":", 0), 0u) << line;
    int port = std::stoi(line.substr(line.rfind(':') + 1));
    EXPECT_GT(port, 0);
    EXPECT_EQ(get(port, "/metrics").rfind("HTTP/1.1 200 ", 0), 0u);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
  EXPECT_EQ(dashboardURL("127.0.0.1:http"), "http://127.0.0.1:80");
  EXPECT_EQ(dashboardURL("127.0.0.1:", 4242), "http://127.0.0.1:4242");
  EXPECT_EQ(dashboardURL("[::1]:0", 4242), "http://[::1]:4242");
  EXPECT_EQ(dashboardURL(":8080"), "http://localhost:8080");
}

// Each thread says what it does, as `top -H` shows it.
TEST(OperatorFeedback, ThreadsAreNamedByTheirJob) {
  Process p({testing::AgentBinary(), "-addr", "127.0.0.1:0", "-logs", ","});
  ASSERT_TRUE(p.WaitForStderr("dashboard: "));
  std::multiset<std::string> names;
  ASSERT_TRUE(testing::WaitFor([&] {
    names.clear();
    const std::string tasks = "/proc/" + std::to_string(p.pid()) + "/task";
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      std::string comm = testing::ReadFile(t.path().string() + "/comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      names.insert(comm);
    }
    // A thread just started carries its starter's name until it names itself.
    bool one = true;
    for (const char* job : {"reader", "aggregate", "ship", "dashboard"})
      one = one && names.count(job) == 1;
    return one && names.count("http") > 0;
  })) << "one reader, aggregate, ship and dashboard, and some http, in "
      << ::testing::PrintToString(names);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// ---------------------------------------------------------------------------
// Signals

TEST(OperatorSignals, SighupWithoutConfigIsLoggedAndIgnored) {
  Process p({testing::AgentBinary(), "-addr", agentAddr(), "-logs", ","});
  ASSERT_TRUE(p.WaitForStderr("dashboard: "));
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForStderr("SIGHUP ignored"));
  EXPECT_TRUE(p.Running());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.StderrMessages().back(), "stopped");
}

// Standard error is a pipe whose reader goes away; the next log lines fail to
// be written and the agent runs on. Two reloads that each move the dashboard
// show it: the second address answers only after the lines of the first
// reload were written.
TEST(OperatorSignals, ReaderOfStandardErrorGoingAwayIsSurvived) {
  TempDir dir;
  const std::string cfgPath = dir.file("c.json");
  auto writeAddr = [&](int port) {
    testing::WriteFile(cfgPath, json{{"logs", json::array()},
                                     {"endpoint", ""},
                                     {"dashboard_addr", "127.0.0.1:" + std::to_string(port)}}
                                    .dump());
  };
  int port = testing::FreePort();
  writeAddr(port);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string bin = testing::AgentBinary();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execl(bin.c_str(), "quellan", "-config", cfgPath.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string got;
  char b[4096];
  auto deadline = Clock::now() + 20s;
  while (got.find("dashboard: ") == std::string::npos && Clock::now() < deadline) {
    ssize_t n = read(fds[0], b, sizeof b);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  close(fds[0]);  // the reader goes away
  ASSERT_NE(got.find("dashboard: "), std::string::npos);
  for (int round = 0; round < 2; ++round) {
    port = testing::FreePort();
    writeAddr(port);
    kill(pid, SIGHUP);
    EXPECT_TRUE(
        testing::WaitFor([&] { return get(port, "/metrics").rfind("HTTP/1.1 200", 0) == 0; }, 20s))
        << "round " << round;
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the agent ended: status " << status;
  kill(pid, SIGTERM);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---------------------------------------------------------------------------
// -check

struct CheckRun {
  int status = -1;
  std::string out, err;
};

// Names are resolved from the test's own hosts file: nothing is asked of the
// machine's resolver.
CheckRun runCheck(const TempDir& dir, const std::vector<std::string>& args) {
  testing::WriteFile(dir.file("hosts"), "127.0.0.1 localhost\n");
  std::string cmd = "cd '" + dir.path() + "' && QUELLAN_CHECK_HOSTS_FILE='" + dir.file("hosts") +
                    "' '" + testing::AgentBinary() + "' -check";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >'" + dir.file("check.out") + "' 2>'" + dir.file("check.err") + "'";
  CheckRun r;
  int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = testing::ReadFile(dir.file("check.out"));
  r.err = testing::ReadFile(dir.file("check.err"));
  return r;
}

TEST(OperatorCheck, PrintsTheEffectiveConfigurationAndItsProblems) {
  TempDir dir;
  testing::WriteFile(dir.file("a.log"), "x\n");
  const std::string addr = agentAddr();
  testing::BusyPort collector;  // the endpoint is probed
  ASSERT_TRUE(collector.Listening());
  testing::WriteFile(dir.file("good.json"),
                     json{{"logs", {"a.log", "./sub/../a.log"}},
                          {"endpoint", "http://user:s3cret@" + collector.Addr() + "/ingest"},
                          {"poll_interval_ms", 1},
                          {"line_queue_size", -3}}
                         .dump());
  {
    CheckRun r = runCheck(dir, {"-config", dir.file("good.json"), "-addr", addr});
    EXPECT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["logs"], json({dir.file("a.log"), dir.file("a.log")}));
    EXPECT_EQ(j["log_matches"][dir.file("a.log")], json({dir.file("a.log")}));
    EXPECT_EQ(j["endpoint"], "http://user:***@" + collector.Addr() + "/ingest");
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    EXPECT_EQ(j["poll_interval_ms"], 50);
    EXPECT_EQ(j["line_queue_size"], 1);
    EXPECT_EQ(j["dashboard_addr"], addr);
    EXPECT_NE(r.err.find("check: no problems found"), std::string::npos);
    EXPECT_EQ(r.err.find("dashboard: "), std::string::npos);  // nothing started
  }
  {
    // The address is taken by a listener of our own.
    testing::BusyPort holder;
    ASSERT_TRUE(holder.Listening());
    const std::string taken = holder.Addr();
    // runCheck's hosts file does not name it: the lookup fails there, and no
    // resolver is asked.
    CheckRun r = runCheck(dir, {"-logs", dir.file("missing.log") + "," + dir.file("a.log"), "-addr",
                                taken, "-endpoint", "http://no-such-host.invalid:9/x"});
    holder.Close();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(json::parse(r.out, nullptr, false).is_object()) << r.out;
    for (const std::string& want : std::vector<std::string>{
             "check: log path " + dir.file("missing.log") + ": No such file or directory",
             "check: dashboard_addr " + taken + " cannot be bound: ",
             "check: endpoint host no-such-host.invalid does not resolve: ",
             "check: 3 problems found"}) {
      EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
    }
  }
  {
    // A pattern lists what it matches now; one that matches nothing is a problem.
    testing::WriteFile(dir.file("b.log"), "");
    CheckRun r = runCheck(dir, {"-logs", dir.file("*.log") + "," + dir.file("none-*.txt"), "-addr",
                                agentAddr(), "-endpoint", "http://127.0.0.1:9/x"});
    EXPECT_EQ(r.status, 1) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["log_matches"][dir.file("*.log")], json({dir.file("a.log"), dir.file("b.log")}));
    EXPECT_NE(r.err.find("check: log pattern " + dir.file("none-*.txt") + " matches no file"),
              std::string::npos)
        << r.err;
  }
  {
    CheckRun r = runCheck(dir, {"-config", dir.file("absent.json")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("config load error: open "), std::string::npos);
  }
}

TEST(OperatorCheck, ShowsEveryKeyGroupAndTakesABlankEndpointAndABadTokenFile) {
  TempDir dir;
  testing::BusyPort collector;  // the endpoint is probed
  ASSERT_TRUE(collector.Listening());
  testing::WriteFile(dir.file("a.log"), "x\n");
  testing::WriteFile(dir.file("token"), "t0ken-s3cret\n");
  testing::WriteFile(dir.file("keys.json"),
                     json{{"logs", {"a.log"}},
                          {"endpoint", "http://" + collector.Addr() + "/ingest"},
                          {"state_file", "state.json"},
                          {"backpressure", "pause"},
                          {"headers", {{"X-Tenant", "h3ader-s3cret"}, {"X-Empty", ""}}},
                          {"bearer_token_file", "token"},
                          {"gzip", true},
                          {"retry_jitter", true},
                          {"json_lines", true},
                          {"error_keywords_add", {"OOMKilled"}},
                          {"level_aliases", {{"CRIT", "ERROR"}}},
                          {"http_status_rule", "strict"}}
                         .dump());
  {
    CheckRun r = runCheck(dir, {"-config", dir.file("keys.json"), "-addr", agentAddr()});
    EXPECT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["state_file"], dir.file("state.json"));
    EXPECT_EQ(j["backpressure"], "pause");
    EXPECT_EQ(j["headers"], (json{{"X-Tenant", "***"}, {"X-Empty", ""}}));
    EXPECT_EQ(j["bearer_token_file"], dir.file("token"));
    EXPECT_EQ(j["gzip"], true);
    EXPECT_EQ(j["retry_jitter"], true);
    EXPECT_EQ(j["ca_file"], "");
    const json& rules = j["classification"];
    EXPECT_EQ(rules["json_lines"], true);
    EXPECT_EQ(rules["http_status_rule"], "strict");
    EXPECT_EQ(rules["level_words"]["crit"], "ERROR");
    EXPECT_EQ(rules["error_keywords"].back(), "oomkilled");
    for (const char* secret : {"t0ken-s3cret", "h3ader-s3cret"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("state.json")));  // nothing started
  }
  {
    // A blank endpoint posts nowhere and counts batches as sent: no problem.
    testing::WriteFile(dir.file("blank.json"), json{{"logs", {"a.log"}}, {"endpoint", " "}}.dump());
    CheckRun r = runCheck(dir, {"-config", dir.file("blank.json"), "-addr", agentAddr()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["endpoint"], " ");
    EXPECT_NE(r.err.find("check: no problems found"), std::string::npos) << r.err;
  }
  {
    // An unusable token file is one of the problems listed after the
    // configuration; a start refuses it.
    testing::WriteFile(dir.file("bad.json"),
                       json{{"logs", {"a.log"}},
                            {"endpoint", "http://" + collector.Addr() + "/ingest"},
                            {"dashboard_token_file", "no-such-token"}}
                           .dump());
    CheckRun r = runCheck(dir, {"-config", dir.file("bad.json"), "-addr", agentAddr()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(json::parse(r.out)["dashboard_token_file"], dir.file("no-such-token"));
    EXPECT_NE(r.err.find("check: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no-such-token"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("check: 1 problem found"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("config load error"), std::string::npos) << r.err;
  }
}

TEST(OperatorCheck, UsageListingShowsCheckInItsPlace) {
  Process p({testing::AgentBinary(), "-h"});
  EXPECT_EQ(p.Wait(), 0);
  std::string err = p.Stderr();
  EXPECT_NE(err.find("    \tdashboard address (override config.dashboard_addr)\n"
                     "  -check\n"
                     "    \tcheck the configuration, print it and its problems, and exit\n"
                     "  -config string\n"),
            std::string::npos)
      << err;
}

// ---------------------------------------------------------------------------
// Reload

// Three files: one kept, one dropped and one added by a reload that also
// resizes the line queue, while the kept one is written without a pause.
// Every line of the kept file is counted once; the dropped file's later lines
// are not; the added file is read from its start.
TEST(OperatorReload, PathsAddedAndRemovedUnderLoadAccountExactly) {
  TempDir dir;
  const std::string a = dir.file("a.log"), b = dir.file("b.log"), c = dir.file("c.log");
  for (const auto& f : {a, b, c}) testing::WriteFile(f, "");
  json cfg = {{"logs", {a, b}},
              {"start_at_end", false},
              {"poll_interval_ms", 50},
              {"batch_interval_sec", 1},
              {"line_queue_size", 200000}};
  ConfiguredAgent agent(dir, cfg);
  ASSERT_TRUE(agent.ok) << agent.proc->Stderr();

  testing::AppendFile(b, std::string("INFO b\n") + "INFO b\n" + "INFO b\n");
  ASSERT_TRUE(testing::WaitFor([&] { return testing::AgentLinesTotal(agent.port) == 3; }, 20s));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> written{0};
  std::thread writer([&] {
    while (!stop) {
      std::string chunk;
      for (int i = 0; i < 50; ++i) chunk += "INFO kept line\n";
      testing::AppendFile(a, chunk);
      written += 50;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  json next = cfg;
  next["logs"] = {c, a};
  next["line_queue_size"] = 200001;
  EXPECT_TRUE(agent.Reload(next)) << agent.proc->Stderr();
  testing::AppendFile(b, "INFO after removal\n");
  testing::AppendFile(c, "INFO c\nINFO c\n");
  std::this_thread::sleep_for(300ms);
  stop = true;
  writer.join();

  const uint64_t want = 3 + written.load() + 2;
  uint64_t lines = 0, dropped = 0;
  EXPECT_TRUE(testing::WaitFor(
      [&] { return testing::AgentCounters(agent.port, lines, dropped) && lines >= want; }, 30s));
  std::this_thread::sleep_for(500ms);  // several polls: a line counted twice would show by now
  ASSERT_TRUE(testing::AgentCounters(agent.port, lines, dropped));
  EXPECT_EQ(lines, want);
  EXPECT_EQ(dropped, 0u);
  agent.Stop();
}

TEST(OperatorReload, InvalidConfigurationKeepsTheRunningOne) {
  TempDir dir;
  const std::string a = dir.file("a.log");
  testing::WriteFile(a, "");
  json cfg = {{"logs", {a}}, {"start_at_end", false}, {"poll_interval_ms", 50}};
  ConfiguredAgent agent(dir, cfg);
  ASSERT_TRUE(agent.ok) << agent.proc->Stderr();

  EXPECT_FALSE(agent.ReloadRaw("{\"logs\": [\n}"));
  EXPECT_NE(agent.proc->Stderr().find("reload failed: " + agent.path + ":2:1: "), std::string::npos)
      << agent.proc->Stderr();
  // An address that cannot be bound fails the reload as a whole: the paths
  // stay as they were too.
  testing::BusyPort holder;
  ASSERT_TRUE(holder.Listening());
  json taken = cfg;
  taken["logs"] = json::array();
  taken["dashboard_addr"] = holder.Addr();
  EXPECT_FALSE(agent.Reload(taken));
  holder.Close();
  EXPECT_NE(agent.proc->Stderr().find("reload failed: listen tcp "), std::string::npos);

  testing::AppendFile(a, "INFO still followed\n");
  EXPECT_TRUE(testing::WaitFor([&] { return testing::AgentLinesTotal(agent.port) == 1; }, 20s));
  EXPECT_TRUE(agent.proc->Running());
  agent.Stop();
}

TEST(OperatorReload, BackpressureTakesEffectAndStateFileWaitsForTheNextStart) {
  TempDir dir;
  const std::string a = dir.file("a.log");
  testing::WriteFile(a, "");
  // A one-line queue: under "drop", a burst loses nearly every line.
  json cfg = {{"logs", {a}}, {"start_at_end", false}, {"line_queue_size", 1}};
  ConfiguredAgent agent(dir, cfg);
  ASSERT_TRUE(agent.ok) << agent.proc->Stderr();

  cfg["backpressure"] = "pause";
  cfg["state_file"] = dir.file("state.json");
  ASSERT_TRUE(agent.Reload(cfg)) << agent.proc->Stderr();
  EXPECT_NE(agent.proc->Stderr().find("reload: a changed state_file takes effect at the next "
                                      "start; until then no positions are kept"),
            std::string::npos)
      << agent.proc->Stderr();

  constexpr uint64_t kLines = 20000;
  std::string burst;
  for (uint64_t i = 0; i < kLines; ++i) burst += "INFO paused, not dropped\n";
  testing::AppendFile(a, burst);
  uint64_t lines = 0, dropped = 0;
  EXPECT_TRUE(testing::WaitFor(
      [&] { return testing::AgentCounters(agent.port, lines, dropped) && lines + dropped == kLines; },
      60s))
      << lines << " + " << dropped;
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(lines, kLines);
  agent.Stop();
  EXPECT_FALSE(std::filesystem::exists(dir.file("state.json")));
}

TEST(OperatorReload, NewAddressRebindsAndCountersCarryOn) {
  TempDir dir;
  const std::string a = dir.file("a.log");
  testing::WriteFile(a, "");
  json cfg = {{"logs", {a}}, {"start_at_end", false}, {"poll_interval_ms", 50}};
  ConfiguredAgent agent(dir, cfg);
  ASSERT_TRUE(agent.ok) << agent.proc->Stderr();
  testing::AppendFile(a, "INFO one\nINFO two\n");
  ASSERT_TRUE(testing::WaitFor([&] { return testing::AgentLinesTotal(agent.port) == 2; }, 20s));

  bool rebound = false;
  int newPort = 0;
  for (int attempt = 0; attempt < 5 && !rebound; ++attempt) {
    newPort = testing::FreePort();
    json next = cfg;
    next["dashboard_addr"] = "127.0.0.1:" + std::to_string(newPort);
    rebound = agent.Reload(next);
  }
  ASSERT_TRUE(rebound) << agent.proc->Stderr();
  EXPECT_NE(agent.proc->Stderr().find("dashboard: http://127.0.0.1:" + std::to_string(newPort)),
            std::string::npos);
  EXPECT_EQ(testing::AgentLinesTotal(newPort), 2u);
  EXPECT_EQ(get(agent.port, "/metrics"), "");  // the old address no longer answers
  testing::AppendFile(a, "INFO three\n");
  EXPECT_TRUE(testing::WaitFor([&] { return testing::AgentLinesTotal(newPort) == 3; }, 20s));
  agent.port = newPort;
  agent.Stop();
}

TEST(OperatorReload, HundredReloadsLeakNoDescriptorOrThread) {
  TempDir dir;
  const std::string a = dir.file("a.log"), b = dir.file("b.log");
  testing::WriteFile(a, "");
  testing::WriteFile(b, "");
  json one = {{"logs", {a}}, {"line_queue_size", 1000}, {"batch_interval_sec", 1}};
  json two = {{"logs", {a, b}},
              {"line_queue_size", 2000},
              {"batch_queue_size", 7},
              {"batch_interval_sec", 1}};
  ConfiguredAgent agent(dir, one);
  ASSERT_TRUE(agent.ok) << agent.proc->Stderr();
  const std::string proc = "/proc/" + std::to_string(agent.proc->pid());
  // One request first, so that the dashboard's own lazily made state exists,
  // and the file open, so that the count starts from a reader that is running.
  ASSERT_NE(testing::AgentLinesTotal(agent.port), UINT64_MAX);
  ASSERT_TRUE(testing::WaitFor([&] { return holdsOpen(proc, a); }, 20s));
  // A first round of reloads before counting: the dashboard's first thread
  // answers requests while its others may still be starting (seen on a loaded
  // machine under TSan), which a count taken at once would miss.
  ASSERT_TRUE(agent.Reload(two));
  ASSERT_TRUE(agent.Reload(one));
  ASSERT_NE(testing::AgentLinesTotal(agent.port), UINT64_MAX);
  // The new shipper makes its HTTP client (and curl's wake-up socket pair) on
  // its own thread, after the reload has answered: once it has sent a batch,
  // the pipeline holds all it will hold. The count is taken with the test's
  // requests closed and the removed file let go.
  const uint64_t sent = batchesSent(agent.port);
  ASSERT_TRUE(testing::WaitFor([&] { return batchesSent(agent.port) > sent; }, 20s));
  Held before;
  ASSERT_TRUE(testing::WaitFor(
      [&] { return (before = held(proc)).connections == 0 && before.named.count(b) == 0; }, 10s))
      << before.listing;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(agent.Reload(i % 2 == 0 ? two : one)) << i;
  ASSERT_NE(testing::AgentLinesTotal(agent.port), UINT64_MAX);
  // Every connection of the test's requests closed, the last pipeline made.
  Held after;
  EXPECT_TRUE(testing::WaitFor(
      [&] { return (after = held(proc)).connections == 0 && after.sameAs(before); }, 10s))
      << "descriptors " << before.named.size() << " + " << before.sockets << " sockets -> "
      << after.named.size() << " + " << after.sockets << " sockets + " << after.connections
      << " connections, threads " << before.threads << " -> " << after.threads
      << "\nbefore:" << before.listing << "\nafter: " << after.listing;
  agent.Stop();
}

}  // namespace
}  // namespace quellan
