// -check on configurations that load but would fail every delivery or ignore
// what was written: each is one "check:" line naming the key and exit 1; a good
// one exits 0, and the endpoint is only connected to, never posted to.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_util.h"

namespace quellan {
namespace {

using nlohmann::json;
using testing::TempDir;

// A 127.0.0.1 listener whose connections the test accepts and reads itself.
class Listener {
 public:
  // Binds to port 0, so the kernel picks a free port and getsockname reads it back. On any failure
  // the port stays 0, which the tests assert against before they use the listener.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor a second time.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port; }

  // The bytes sent on each connection waiting to be accepted, read to its
  // end; -1 for a connection that stays open past a second without sending.
  std::vector<long> Drain() const {
    std::vector<long> out;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // A zero timeout takes only connections that are already queued. The kernel completes a
      // connection without accept, so the agent can connect while the test waits for it to exit,
      // and Drain can be called afterwards.
      if (::poll(&p, 1, 0) <= 0) return out;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return out;
      long total = 0;
      for (;;) {
        pollfd q{c, POLLIN, 0};
        // The second is allowed anew for each read. When it runs out, -1 replaces whatever had
        // been counted on that connection.
        if (::poll(&q, 1, 1000) <= 0) {
          total = -1;
          break;
        }
        char b[4096];
        ssize_t n = ::recv(c, b, sizeof b, 0);
        // End of stream or an error ends the count, so a peer that connects and closes without
        // sending gives 0.
        if (n <= 0) break;
        total += n;
      }
      ::close(c);
      out.push_back(total);
    }
  }

 private:
  int fd = -1;
  int port = 0;
};

// The outcome of one -check run: its exit status, or -1 if it did not exit normally, and both
// output streams in full.
struct CheckRun {
  int status = -1;
  std::string out, err;
  // The lines of standard error that begin "check: ", without the time.
  std::vector<std::string> checkLines() const {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < err.size()) {
      size_t end = err.find('\n', at);
      // A last line without a newline still counts as a line.
      if (end == std::string::npos) end = err.size();
      std::string line = testing::StripLogPrefix(err.substr(at, end - at));
      if (line.rfind("check: ", 0) == 0) lines.push_back(line);
      at = end + 1;
    }
    return lines;
  }
};

// -check with `config` as the file, names resolved from `hosts` alone.
CheckRun runCheck(const TempDir& dir, const json& config, const std::string& hosts) {
  // Both files are written afresh for each run, so one TempDir serves many cases without settings
  // carrying over.
  testing::WriteFile(dir.file("hosts"), hosts);
  testing::WriteFile(dir.file("config.json"), config.dump());
  // The cd lets relative names in the configuration, such as "a.log" or "no-token", be found in
  // `dir`. Paths are single-quoted for the shell, so they must not hold a single quote themselves.
  const std::string cmd = "cd '" + dir.path() + "' && QUELLAN_CHECK_HOSTS_FILE='" +
                          dir.file("hosts") + "' '" + testing::AgentBinary() +
                          "' -check -config config.json -addr 127.0.0.1:" +
                          std::to_string(testing::FreePort()) + " >check.out 2>check.err";
  CheckRun r;
  // Returns only once the agent has exited, so its output files are complete when they are read
  // below. The result is a wait status, not the exit code, and has to be unpacked.
  int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = testing::ReadFile(dir.file("check.out"));
  r.err = testing::ReadFile(dir.file("check.err"));
  return r;
}

// Each case spoils a configuration that is otherwise good in a single way, so exactly one problem
// is expected from it.
TEST(CheckProbe, BrokenDeliveryAndMistypedKeysAreOneProblemEach) {
  TempDir dir;
  testing::WriteFile(dir.file("a.log"), "x\n");
  // Never accepts during the cases: connections to it wait in the listen backlog until the Drain
  // at the end.
  Listener collector;
  ASSERT_NE(collector.Port(), 0);
  const std::string up = "http://127.0.0.1:" + std::to_string(collector.Port()) + "/ingest";
  // A port that was free a moment ago: nothing listens there.
  const std::string down = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/ingest";

  struct Case {
    const char* name;
    json extra;              // over {"logs": ["a.log"], "endpoint": up}
    std::string problem;     // the one "check:" problem line, up to its end or "..."
  };
  const std::vector<Case> cases = {
      {"mistyped key", {{"endpiont", up}},
       "check: key \"endpiont\" is not a setting and is ignored: rename it to \"endpoint\" or "
       "remove it"},
      {"unknown key without a near one", {{"zzzzzzzzzz", 1}},
       "check: key \"zzzzzzzzzz\" is not a setting and is ignored: remove it or correct its name"},
      {"ftp endpoint", {{"endpoint", "ftp://127.0.0.1/ingest"}},
       "check: endpoint ftp://127.0.0.1/ingest: scheme \"ftp\" is not posted to: use http:// or "
       "https://"},
      {"no scheme", {{"endpoint", "127.0.0.1:19000/ingest"}},
       "check: endpoint 127.0.0.1:19000/ingest: no scheme: write it as "
       "\"http://127.0.0.1:19000/ingest\""},
      {"missing bearer_token_file", {{"bearer_token_file", "no-token"}},
       "check: bearer_token_file no-token: No such file or directory: create it or correct "
       "\"bearer_token_file\""},
      {"missing password_file", {{"password_file", "no-password"}},
       "check: password_file no-password: No such file or directory: create it or correct "
       "\"password_file\""},
      {"missing ca_file", {{"ca_file", "no-ca.pem"}},
       "check: ca_file no-ca.pem: cannot be read: No such file or directory: create it or "
       "correct \"ca_file\""},
      {"nothing listens", {{"endpoint", down}},
       "check: endpoint " + down + ": nothing accepts a connection at 127.0.0.1:" +
           down.substr(17, down.find('/', 17) - 17) +
           " (Connection refused): start the collector there or correct \"endpoint\""},
      {"host does not resolve", {{"endpoint", "http://collector.example:9000/ingest"}},
       "check: endpoint host collector.example does not resolve: Name or service not known: "
       "correct \"endpoint\" or the host's name service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json config = {{"logs", {"a.log"}}, {"endpoint", up}};
    // update replaces a key that is already there and adds one that is not: the "ftp endpoint"
    // case loses the working endpoint, while "missing ca_file" keeps it.
    config.update(c.extra);
    // Only localhost is listed, so collector.example fails to resolve without asking a real name
    // server.
    CheckRun r = runCheck(dir, config, "127.0.0.1 localhost\n");
    EXPECT_EQ(r.status, 1) << r.err;
    // The whole list is compared, so a second problem, a stray note or a different order fails as
    // well as a wrong text.
    EXPECT_EQ(r.checkLines(), (std::vector<std::string>{c.problem, "check: 1 problem found"}))
        << r.err;
    // Standard output must still be one JSON object when a problem is found. With exceptions
    // turned off, bad JSON parses to a discarded value, which is no object, so the check fails
    // instead of throwing.
    EXPECT_TRUE(json::parse(r.out, nullptr, false).is_object()) << r.out;
  }
  // The mistyped key's own note stays beside the problem.
  {
    // The good endpoint stays beside the misspelt one. This note begins "config: ", so checkLines
    // would leave it out and the raw standard error is searched instead.
    json config = {{"logs", {"a.log"}}, {"endpoint", up}, {"endpiont", up}};
    CheckRun r = runCheck(dir, config, "");
    EXPECT_NE(r.err.find("config: unknown key \"endpiont\" ignored (did you mean \"endpoint\"?)"),
              std::string::npos)
        << r.err;
  }
  collector.Drain();
}

// The listener speaks neither HTTP nor TLS, so both runs can pass only if the check needs no more
// than an accepted connection, for https as well.
TEST(CheckProbe, GoodConfigurationPassesAndTheEndpointIsNeverPostedTo) {
  TempDir dir;
  testing::WriteFile(dir.file("a.log"), "x\n");
  testing::WriteFile(dir.file("token"), "t0ken\n");
  testing::WriteFile(dir.file("ca.pem"), "-----BEGIN CERTIFICATE-----\n");
  // Shared by both endpoints; the Drain in each round empties the queue, so the second round
  // counts its own connection alone.
  Listener collector;
  ASSERT_NE(collector.Port(), 0);
  const std::string port = std::to_string(collector.Port());
  // Through a name from the hosts file, and through an address.
  for (const std::string& endpoint :
       {"http://collector.test:" + port + "/ingest", "https://127.0.0.1:" + port + "/ingest"}) {
    SCOPED_TRACE(endpoint);
    // The hosts text has a comment line, repeated blanks and a second name on one line, so the run
    // through collector.test also needs those to be parsed.
    CheckRun r = runCheck(dir,
                          {{"logs", {"a.log"}},
                           {"endpoint", endpoint},
                           {"bearer_token_file", "token"},
                           {"ca_file", "ca.pem"}},
                          "# the collector\n127.0.0.1   collector.test  collector\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.checkLines(), std::vector<std::string>{"check: no problems found"}) << r.err;
    // One connection, closed without a byte sent.
    EXPECT_EQ(collector.Drain(), std::vector<long>{0});
  }
}

// A value below its minimum is a note and not a problem, so the exit status stays 0 and the
// closing line only points to the notes.
TEST(CheckProbe, EachClampedValueIsNoted) {
  TempDir dir;
  testing::WriteFile(dir.file("a.log"), "x\n");
  // The json object writes its keys sorted, http_timeout_ms first, yet the notes are expected with
  // poll_interval_ms first: their order does not follow the file.
  CheckRun r = runCheck(dir,
                        {{"logs", {"a.log"}},
                         {"endpoint", ""},
                         {"poll_interval_ms", 1},
                         {"line_queue_size", 0},
                         {"http_timeout_ms", 20},
                         {"retry_max", -2}},
                        "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.checkLines(),
            (std::vector<std::string>{
                "check: note: poll_interval_ms 1 is taken as 50 (the least it can be)",
                "check: note: line_queue_size 0 is taken as 1 (the least it can be)",
                "check: note: http_timeout_ms 20 is taken as 500 (the least it can be)",
                "check: note: retry_max -2 is taken as 0 (the least it can be)",
                "check: no problems found (see the notes above)"}))
      << r.err;
}

}  // namespace
}  // namespace quellan
