// Small helpers shared by the tests.
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quellan::testing {

// mkdtemp replaces the X's of tmpl in place, so the real name exists only after the call succeeds.
// When it throws, the destructor does not run and there is no directory to remove.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quellan-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec; an exception leaving a destructor
  // would end the test program.
  std::filesystem::remove_all(dir, ec);
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (cond()) return true;
    // The condition is asked once more after the deadline, so one that came true during the last
    // sleep or a long stall still counts. A zero timeout therefore still tests it.
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string Escaped(std::string_view s, size_t max) {
  std::string out;
  // Unsigned, so that byte 0xC5 formats as \xC5; as a signed char it would widen to FFFFFFC5 and
  // no longer fit buf.
  for (unsigned char c : s.substr(0, max)) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  // `max` counts input bytes, not output characters: "abcdef" with max 3 gives "abc... (6 bytes)".
  if (s.size() > max) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

bool InotifyOffForTests() {
  const char* v = std::getenv("QUELLAN_TEST_NO_INOTIFY");
  return v && *v && std::string_view(v) != "0";
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would by default
    // kill the test process. send may also take just part of the data, and the loop then offers
    // the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

void AppendFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << content;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string AgentBinary() {
  if (const char* env = std::getenv("QUELLAN_BINARY")) return env;
#ifdef QUELLAN_BINARY
  return QUELLAN_BINARY;
#else
  return "build/quellan";
#endif
}

std::string SourceDir() {
#ifdef QUELLAN_SOURCE_DIR
  return QUELLAN_SOURCE_DIR;
#else
  return ".";
#endif
}

namespace {

// In a forked child, before exec: only async-signal-safe calls. A failure is
// told on standard error and ends the child with status 125.
void setUpChild(const ChildSetup& setup) {
  // _exit rather than exit: the child holds copies of the parent's stdio buffers and exit
  // handlers, which must not run a second time.
  auto die = [](const char* what) {
    ssize_t r = ::write(2, what, std::strlen(what));
    (void)r;
    _exit(125);
  };
  // The user is changed last, because once root is given up the process may no longer change its
  // groups.
  if (setup.switchUser) {
    if (setgroups(0, nullptr) != 0) die("child setup: setgroups failed\n");
    if (setgid(setup.gid) != 0) die("child setup: setgid failed\n");
    if (setuid(setup.uid) != 0) die("child setup: setuid failed\n");
  }
  // After the switch: a task limit already exceeded at setuid would
  // otherwise make the exec itself fail.
  for (const auto& [resource, soft] : setup.softLimits) {
    // The current limits are read first so that the hard one is written back unchanged: soft 10
    // over {1024, 4096} becomes {10, 4096}.
    rlimit r{};
    if (getrlimit(resource, &r) != 0) die("child setup: getrlimit failed\n");
    r.rlim_cur = soft;
    if (setrlimit(resource, &r) != 0) die("child setup: setrlimit failed\n");
  }
  // This runs after the switch, so the new user needs access to the directory. Status 126 tells
  // this failure from 125 (setup) and 127 (exec).
  if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(126);
}

}  // namespace

// A forked child does the switch, so this process keeps its own identity. The answer comes back as
// the exit status: 0 for executable, 1 for not, 125 when the switch failed.
bool CanRunAs(uid_t uid, gid_t gid, const std::string& program) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    // A failed switch is an ordinary answer here, so the message setUpChild writes is kept out of
    // the test output.
    if (devnull >= 0) dup2(devnull, 2);
    ChildSetup setup;
    setup.switchUser = true;
    setup.uid = uid;
    setup.gid = gid;
    setUpChild(setup);
    _exit(access(program.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

bool setSoftLimitHere(pid_t pid, int resource, rlim_t soft, rlimit* old) {
  const auto res = static_cast<__rlimit_resource>(resource);
  rlimit now{};
  if (prlimit(pid, res, nullptr, &now) != 0) return false;
  // Filled before the limit is changed, so `old` is written even when the second prlimit fails.
  if (old) *old = now;
  rlimit next = now;
  next.rlim_cur = soft;
  return prlimit(pid, res, &next, nullptr) == 0;
}

}  // namespace

bool SetSoftLimit(pid_t pid, int resource, rlim_t soft, rlimit* old) {
  if (setSoftLimitHere(pid, resource, soft, old)) return true;
  // Root without CAP_SYS_RESOURCE (a container) may not set another user's
  // limits; that user may, within its hard limit. A child takes its place.
  struct stat st {};
  // errno is looked at first, before another call can change it. Failures other than EPERM would
  // not be cured by changing user. The owner of /proc/<pid> gives the user and group to become.
  if (errno != EPERM || geteuid() != 0 ||
      ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0)
    return false;
  // The helper has its own copy of memory, so the limits it read come back through a pipe.
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t helper = fork();
  if (helper < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (helper == 0) {
    close(fds[0]);
    rlimit was{};
    bool ok = setgroups(0, nullptr) == 0 && setgid(st.st_gid) == 0 && setuid(st.st_uid) == 0 &&
              setSoftLimitHere(pid, resource, soft, &was);
    ok = ok && write(fds[1], &was, sizeof was) == static_cast<ssize_t>(sizeof was);
    _exit(ok ? 0 : 1);
  }
  // Closed before the read: while this process held a write end, a helper that exits without
  // writing would leave the read waiting forever.
  close(fds[1]);
  rlimit was{};
  bool got = read(fds[0], &was, sizeof was) == static_cast<ssize_t>(sizeof was);
  close(fds[0]);
  int status = 0;
  if (waitpid(helper, &status, 0) != helper || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return false;
  if (got && old) *old = was;
  return got;
}

Process::Process(std::vector<std::string> argv, std::string cwd)
    : Process(std::move(argv), [&] {
        ChildSetup s;
        s.cwd = std::move(cwd);
        return s;
      }()) {}

Process::Process(std::vector<std::string> argv, const ChildSetup& setup) {
  char tmpl[] = "/tmp/quellan-stderr-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  errPath = tmpl;
  // Everything the child needs is made before the fork.
  std::vector<char*> args;
  // These pointers lead into argv's own strings, which must stay untouched until the execve.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The overrides go in first, then each inherited entry whose name is not among them: with A=1
  // given and A=0, B=2 inherited, the child gets A=1 and B=2.
  std::vector<std::string> envText = setup.env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : setup.env) replaced |= x.substr(0, x.find('=')) == name;
    if (!replaced) envText.emplace_back(entry);
  }
  std::vector<char*> envp;
  // Pointers are taken in a second pass, once envText is complete; a growing vector may move its
  // strings and leave earlier pointers dangling.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Standard error is redirected before setUpChild, so a setup failure can be read through
    // Stderr.
    dup2(fd, 2);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    setUpChild(setup);
    // execve does not search PATH and returns only on failure, which shows up as exit status 127.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(fd);
}

Process::~Process() {
  // Until it is reaped, an exited child keeps its pid, so the kill cannot hit another process that
  // was given the same number. Signal relies on the same test.
  if (!reaped && child > 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  unlink(errPath.c_str());
}

void Process::Signal(int sig) {
  if (!reaped && child > 0) kill(child, sig);
}

// Polls with WNOHANG so that the deadline holds. A timeout leaves the child running, and a later
// call may wait again; once reaped, the stored status is returned at once. A child killed by
// SIGKILL (9) gives 137.
int Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped) {
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) {
      reaped = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Noticing the exit also reaps the child and keeps its status, so a later Wait still returns the
// right result.
bool Process::Running() {
  if (reaped) return false;
  pid_t r = waitpid(child, &status, WNOHANG);
  if (r == child) reaped = true;
  return !reaped;
}

std::string Process::Stderr() const { return ReadFile(errPath); }

std::vector<std::string> Process::StderrLines() const {
  std::vector<std::string> lines;
  std::istringstream in(Stderr());
  // The last line may be one the child is still writing; getline returns it even without its
  // newline.
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> Process::StderrMessages() const {
  std::vector<std::string> out;
  // A line without the log prefix becomes "", so indexes still match those of StderrLines.
  for (const auto& l : StderrLines()) out.push_back(StripLogPrefix(l));
  return out;
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return Stderr().find(text) != std::string::npos; }, timeout);
}

std::string StripLogPrefix(const std::string& line) {
  static const std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return "";
  // The pattern is anchored at the start, so the length of the match, 20 characters, is also where
  // the message begins.
  return line.substr(m.length(0));
}

int FreePort() {
  // Ports below the kernel's ephemeral range (32768 and up) are never handed to
  // client sockets, so a port found free here stays free: busy test runs leave
  // tens of thousands of client ports in TIME_WAIT, and a listener cannot bind
  // over those. Checked on the dual-stack wildcard, the widest bind a test makes.
  static std::atomic<unsigned> next{static_cast<unsigned>(getpid()) * 7919u};
  for (int attempt = 0; attempt < 2000; ++attempt) {
    // Candidates run from 20000 to 31999. The start depends on the pid, which spreads test
    // processes running side by side: pid 100 starts at 791900 % 12000 = 11900, port 31900, and
    // pid 101 at 27819. The atomic counter gives threads different candidates.
    int port = 20000 + static_cast<int>(next.fetch_add(1) % 12000u);
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) break;
    // With IPV6_V6ONLY off the bind covers IPv4 too, so a port taken on either family is refused.
    int off = 0;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return port;
  }
  // No IPv6: let the kernel choose on IPv4 loopback.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, which asks the kernel to pick; getsockname then tells which port it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

std::string HttpGet(int port, const std::string& path, const std::string& method) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return "";
  }
  // "Connection: close" asks the server to end the stream after the response, and that end is what
  // stops the read loop below.
  std::string req = method + " " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(s);
    return "";
  }
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(s, buf, sizeof buf)) > 0) out.append(buf, n);
  close(s);
  return out;
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout, bool& closed) {
  using Clock = std::chrono::steady_clock;
  std::string out;
  char buf[65536];
  auto deadline = Clock::now() + timeout;
  closed = false;
  for (;;) {
    // Recomputed on each pass, so the timeout bounds the whole read and a peer that trickles bytes
    // cannot extend it. A poll that times out or is interrupted comes back here.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;  // an orderly close or a reset
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string RawRequest(int port, std::string_view raw, std::chrono::milliseconds timeout,
                       bool* closed) {
  bool peerClosed = false;
  // Set before connecting, so the caller reads false rather than an old value when the connection
  // fails.
  if (closed) *closed = false;
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  std::string out = SendAll(fd, raw) ? ReadUntilClosed(fd, timeout, peerClosed) : "";
  close(fd);
  if (closed) *closed = peerClosed;
  return out;
}

bool RaiseFileLimit(uint64_t n) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  // A limit that is already high enough is never lowered. With {1024, 4096}, asking for 2000
  // raises the soft limit and asking for 5000 returns false.
  if (r.rlim_cur >= n) return true;
  if (r.rlim_max < n) return false;
  r.rlim_cur = static_cast<rlim_t>(n);
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

BusyPort::BusyPort() {
  // Close-on-exec, because a child that inherited the listener would keep the port in use after
  // Close.
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Close();
    return;
  }
  // Set as the last step, so Listening stays false after any earlier failure.
  port = ntohs(a.sin_port);
}

void BusyPort::Close() {
  if (fd >= 0) close(fd);
  // Makes a second Close, such as the destructor's, do nothing. The port is kept, so Addr still
  // names the address afterwards.
  fd = -1;
}

std::string TodaysExposition(std::string_view body) {
  if (size_t cut = body.find("# HELP quellan_"); cut != std::string_view::npos) {
    body = body.substr(0, cut);
  }
  std::string out;
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    // The newline stays with its line, so kept lines are copied byte for byte; a last line without
    // one runs to the end of the body.
    const std::string_view line = body.substr(0, nl == std::string_view::npos ? body.size() : nl + 1);
    body.remove_prefix(line.size());
    if (line.starts_with("# HELP ")) continue;
    // The space after the name keeps a longer name with the same beginning from matching.
    if (line.starts_with("# TYPE ") && !line.starts_with("# TYPE line_latency_seconds ")) continue;
    out += line;
  }
  return out;
}

}  // namespace quellan::testing
