// Small helpers shared by the tests: temp dirs, waiting on a condition with a
// deadline, running the built binary as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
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

// Writes all of `data` to a socket; false when the peer is gone.
bool SendAll(int fd, std::string_view data);

void WriteFile(const std::string& path, const std::string& content);
void AppendFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// The built agent binary and the source tree.
std::string AgentBinary();
std::string SourceDir();

// A child process with its standard error captured to a file.
class Process {
 public:
  // Starts `argv` (argv[0] is the program path) in `cwd` (empty: inherit).
  explicit Process(std::vector<std::string> argv, std::string cwd = "");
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

// A free TCP port on 127.0.0.1 (bound then released).
int FreePort();

// Minimal HTTP/1.1 GET over loopback; returns the raw response ("" on failure).
std::string HttpGet(int port, const std::string& path, const std::string& method = "GET");

}  // namespace quellan::testing
