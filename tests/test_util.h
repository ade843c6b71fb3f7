// Small helpers shared by the tests: temp dirs, waiting on a condition with a
// deadline, running the built binary as a child process, raw loopback sockets.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quellan::testing {

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return dir; }
  std::string file(const std::string& name) const { return dir + "/" + name; }

 private:
  std::string dir;
};

// Polls `cond` every millisecond until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(5));

// `s` with every byte outside printable ASCII as \xHH, for a failure's
// message; past `max` bytes it is cut and its length is said.
std::string Escaped(std::string_view s, size_t max = std::string_view::npos);

// Whether the reader's tests run without change notification, the way a host
// without inotify (or past its watch limit) follows files: set by
// QUELLAN_TEST_NO_INOTIFY to anything but "" or "0". The reader's test helpers
// turn TailHooks::DisableNotify on when it holds; ctest runs those suites once
// more that way.
bool InotifyOffForTests();

// Writes all of `data` to a socket; false when the peer is gone.
bool SendAll(int fd, std::string_view data);

void WriteFile(const std::string& path, const std::string& content);
void AppendFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// The built agent binary and the source tree.
std::string AgentBinary();
std::string SourceDir();

// The unprivileged user and group a test runs a child as when it runs as root,
// so that permissions and per-user task limits apply to the child.
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

// How a child process starts beyond its arguments.
struct ChildSetup {
  std::string cwd;  // empty: inherit
  // When set, the child takes this user and group, without supplementary
  // groups, before exec (the caller must be root).
  bool switchUser = false;
  uid_t uid = kNobodyUid;
  gid_t gid = kNobodyGid;
  // Soft limits set once the child is that user, just before exec; each hard
  // limit is kept.
  std::vector<std::pair<int, rlim_t>> softLimits;
  // "NAME=value" entries that replace or join this process's environment.
  std::vector<std::string> env;
};

// Whether a child can become `uid`/`gid` and execute `program` as that user.
bool CanRunAs(uid_t uid, gid_t gid, const std::string& program);

// Sets the soft `resource` limit of process `pid` (prlimit), keeping its hard
// limit; `old`, when given, receives the limits before. As root without the
// capability to set another user's limits, it is set as the process's owner.
// False on failure.
bool SetSoftLimit(pid_t pid, int resource, rlim_t soft, rlimit* old = nullptr);

// A child process with its standard error captured to a file.
class Process {
 public:
  // Starts `argv` (argv[0] is the program path) in `cwd` (empty: inherit).
  explicit Process(std::vector<std::string> argv, std::string cwd = "");
  Process(std::vector<std::string> argv, const ChildSetup& setup);
  ~Process();  // kills and reaps the child if it is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return child; }
  void Signal(int sig);
  // Waits for the exit; returns the exit status, 128+signal if killed, or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Running();
  // Everything the child wrote to standard error so far.
  std::string Stderr() const;
  std::vector<std::string> StderrLines() const;
  // The messages of the log lines on standard error, without their date and time.
  std::vector<std::string> StderrMessages() const;
  // Waits until standard error contains `text`.
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t child = -1;
  int status = -1;
  bool reaped = false;
  std::string errPath;
};

// Strips the "YYYY/MM/DD HH:MM:SS " prefix from a log line; returns "" if absent.
std::string StripLogPrefix(const std::string& line);

// A "/metrics" body as it read before the quellan_ families: every HELP line
// and every TYPE line but line_latency_seconds's left out, and everything from
// the first quellan_ family on cut off.
std::string TodaysExposition(std::string_view body);

// A free TCP port on 127.0.0.1 (bound then released).
int FreePort();

// Minimal HTTP/1.1 GET over loopback; returns the raw response ("" on failure).
std::string HttpGet(int port, const std::string& path, const std::string& method = "GET");

// A TCP connection to 127.0.0.1:`port` (close-on-exec); -1 when it fails.
int ConnectLoopback(int port);

// Reads until the peer closes or `timeout` passes; `closed` tells which (an
// orderly close and a reset both count as closed).
std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout, bool& closed);

// Sends `raw` on a fresh loopback connection and reads until the peer closes
// or `timeout` passes; the bytes read ("" when the connection fails). `closed`,
// when given, tells whether the peer closed.
std::string RawRequest(int port, std::string_view raw,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       bool* closed = nullptr);

// Makes room for `n` descriptors in this process and the children it starts;
// false when the hard limit is lower.
bool RaiseFileLimit(uint64_t n);

// A listener on a kernel-chosen 127.0.0.1 port, so that whatever is pointed at
// that address finds it in use. Closed by Close or at the end of the scope.
class BusyPort {
 public:
  BusyPort();
  ~BusyPort() { Close(); }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;

  bool Listening() const { return port != 0; }  // bound and listening
  int Port() const { return port; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  void Close();

 private:
  int fd = -1;
  int port = 0;
};

}  // namespace quellan::testing
