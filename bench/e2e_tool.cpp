// The end-to-end harness's helper (bench/e2e.py drives it): writes realistic
// lines into a file at a paced rate, measures append-to-dashboard latency, and
// runs the classifiers over a file as the machine's own ceilings.
//
//   e2e_tool gen FILE N [SEED]                 N lines into FILE (truncated first)
//   e2e_tool append FILE RATE SECONDS [SEED]   RATE lines/s appended for SECONDS
//   e2e_tool latency FILE RATE SECONDS PORT    p50/p99 ms from append to "/api/metrics"
//   e2e_tool classify FILE [MAXLINES]          plain and tuned classifier, lines/s
//   e2e_tool spread DIR FILES RATE SECONDS     RATE lines/s over DIR/f0.log .. one line a write
//
// Every mode prints one line of "key=value" pairs on standard output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/corpus.h"
#include "../tests/parser_reference.h"
#include "classify/parser.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "e2e_tool: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// A pool of lines as one buffer, each line followed by a line feed.
struct Pool {
  std::string bytes;
  std::vector<size_t> ends;  // ends[i]: offset just past line i's line feed
};

Pool makePool(size_t n, uint64_t seed) {
  Pool p;
  for (const std::string& l : quellan::corpus::RealisticLines(n, seed)) {
    p.bytes += l;
    p.bytes += '\n';
    p.ends.push_back(p.bytes.size());
  }
  return p;
}

void writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      die("write");
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

int openAppend(const char* path) {
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) die(std::string("open ") + path);
  return fd;
}

// RATE lines/s spread over FILES files in 1 ms slices, one line per write(2),
// the files taken in turn: many quiet files, as on a host with many services.
int spread(const char* dir, size_t files, double rate, double seconds) {
  Pool p = makePool(200000, 1);
  std::vector<int> fds;
  for (size_t i = 0; i < files; ++i) {
    fds.push_back(openAppend((std::string(dir) + "/f" + std::to_string(i) + ".log").c_str()));
  }
  const size_t total = static_cast<size_t>(rate * seconds);
  const auto start = Clock::now();
  size_t written = 0, next = 0;
  for (auto t = start; written < total; t += std::chrono::milliseconds(1)) {
    std::this_thread::sleep_until(t);
    double elapsed = duration<double>(Clock::now() - start).count();
    size_t due = std::min(total, static_cast<size_t>(rate * elapsed) + 1);
    for (; written < due; ++written) {
      size_t from = next == 0 ? 0 : p.ends[next - 1];
      writeAll(fds[written % files], p.bytes.data() + from, p.ends[next] - from);
      next = (next + 1) % p.ends.size();
    }
  }
  double took = duration<double>(Clock::now() - start).count();
  for (int fd : fds) ::close(fd);
  std::printf("written=%zu seconds=%.3f rate=%.0f\n", written, took, written / took);
  return 0;
}

int gen(const char* path, size_t n, uint64_t seed) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die(std::string("open ") + path);
  size_t bytes = 0;
  // Chunks keep memory small; each chunk has its own seed, so the file is the
  // same for the same seed.
  constexpr size_t kChunk = 100000;
  for (size_t done = 0; done < n; done += kChunk) {
    Pool p = makePool(std::min(kChunk, n - done), seed + done);
    writeAll(fd, p.bytes.data(), p.bytes.size());
    bytes += p.bytes.size();
  }
  ::close(fd);
  std::printf("lines=%zu bytes=%zu\n", n, bytes);
  return 0;
}

// Appends in 1 ms slices: each slice writes, in one write(2), the lines that are
// due by then, so the rate holds at any size while a slow slice is caught up.
int append(const char* path, double rate, double seconds, uint64_t seed) {
  Pool p = makePool(200000, seed);
  int fd = openAppend(path);
  const size_t total = static_cast<size_t>(rate * seconds);
  const auto start = Clock::now();
  size_t written = 0, next = 0;  // next: index into the pool
  auto slice = std::chrono::microseconds(rate >= 1000 ? 1000 : static_cast<long>(1e6 / rate));
  for (auto t = start; written < total; t += slice) {
    std::this_thread::sleep_until(t);
    double elapsed = duration<double>(Clock::now() - start).count();
    size_t due = std::min(total, static_cast<size_t>(rate * elapsed) + 1);
    while (written < due) {
      size_t k = std::min(due - written, p.ends.size() - next);
      size_t from = next == 0 ? 0 : p.ends[next - 1];
      size_t to = p.ends[next + k - 1];
      writeAll(fd, p.bytes.data() + from, to - from);
      written += k;
      next = (next + k) % p.ends.size();
    }
  }
  double took = duration<double>(Clock::now() - start).count();
  ::close(fd);
  std::printf("written=%zu seconds=%.3f rate=%.0f\n", written, took, written / took);
  return 0;
}

// A keep-alive HTTP/1.1 GET of /api/metrics; returns lines_total from the body.
class MetricsClient {
 public:
  explicit MetricsClient(int port) : port(port) { connectNow(); }
  ~MetricsClient() {
    if (fd >= 0) ::close(fd);
  }

  long long LinesTotal() {
    static const char req[] = "GET /api/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    writeAll(fd, req, sizeof req - 1);
    std::string buf;
    size_t headerEnd = std::string::npos, length = 0;
    char chunk[65536];
    for (;;) {
      ssize_t r = ::read(fd, chunk, sizeof chunk);
      if (r <= 0) die("read /api/metrics");
      buf.append(chunk, static_cast<size_t>(r));
      if (headerEnd == std::string::npos) {
        headerEnd = buf.find("\r\n\r\n");
        if (headerEnd == std::string::npos) continue;
        size_t cl = buf.find("Content-Length: ");
        if (cl == std::string::npos) cl = buf.find("content-length: ");
        if (cl == std::string::npos || cl > headerEnd) die("no Content-Length");
        length = std::strtoull(buf.c_str() + cl + 16, nullptr, 10);
      }
      if (buf.size() >= headerEnd + 4 + length) break;
    }
    size_t at = buf.find("\"lines_total\":", headerEnd);
    if (at == std::string::npos) return 0;
    return std::strtoll(buf.c_str() + at + 14, nullptr, 10);
  }

 private:
  void connectNow() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  }

  int port;
  int fd = -1;
};

// One line per 1/RATE s, each in its own write(2); a poller reads lines_total
// as fast as the dashboard answers. A line's latency is from the return of its
// write to the end of the first answer that counts it.
int latency(const char* path, double rate, double seconds, int port) {
  Pool p = makePool(20000, 7);
  int fd = openAppend(path);
  MetricsClient client(port);
  const long long base = client.LinesTotal();
  const size_t total = static_cast<size_t>(rate * seconds);
  std::vector<Clock::time_point> appended(total);
  std::vector<double> lat(total, -1);
  std::atomic<size_t> written{0};
  std::atomic<bool> writing{true};

  std::thread poller([&] {
    size_t seen = 0;
    auto deadline = Clock::time_point::max();
    while (seen < total) {
      long long n = client.LinesTotal() - base;
      auto now = Clock::now();
      size_t w = written.load(std::memory_order_acquire);
      while (seen < total && static_cast<long long>(seen) < n && seen < w) {
        lat[seen] = duration<double, std::milli>(now - appended[seen]).count();
        ++seen;
      }
      if (!writing.load() && deadline == Clock::time_point::max())
        deadline = now + std::chrono::seconds(10);
      if (now > deadline) break;
    }
  });

  const auto start = Clock::now();
  const auto step = duration<double>(1.0 / rate);
  for (size_t i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(step * i));
    size_t k = i % p.ends.size();
    size_t from = k == 0 ? 0 : p.ends[k - 1];
    writeAll(fd, p.bytes.data() + from, p.ends[k] - from);
    appended[i] = Clock::now();
    written.store(i + 1, std::memory_order_release);
  }
  writing = false;
  poller.join();
  ::close(fd);

  std::vector<double> got;
  for (double v : lat) {
    if (v >= 0) got.push_back(v);
  }
  if (got.empty()) {
    std::printf("samples=0\n");
    return 1;
  }
  std::sort(got.begin(), got.end());
  auto pct = [&](double q) {
    return got[std::min(got.size() - 1, static_cast<size_t>(q * got.size()))];
  };
  std::printf("samples=%zu lost=%zu p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n", got.size(),
              total - got.size(), pct(0.50), pct(0.99), got.back());
  return 0;
}

int classify(const char* path, size_t maxLines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(std::string("open ") + path);
  std::vector<std::string> lines;
  for (std::string l; lines.size() < maxLines && std::getline(in, l);)
    lines.push_back(std::move(l));

  auto t0 = Clock::now();
  size_t okPlain = 0;
  for (const auto& l : lines) okPlain += quellan::reference::ParseLine(l).ok;
  auto t1 = Clock::now();
  size_t okTuned = 0;
  quellan::ParsedLine parsed;
  for (const auto& l : lines) okTuned += quellan::ParseLine(l, parsed);
  auto t2 = Clock::now();
  if (okPlain != okTuned) {
    std::fprintf(stderr, "e2e_tool: classifiers disagree (%zu vs %zu ok)\n", okPlain, okTuned);
    return 1;
  }
  double plain = duration<double>(t1 - t0).count(), tuned = duration<double>(t2 - t1).count();
  std::printf("lines=%zu plain_rate=%.0f tuned_rate=%.0f\n", lines.size(), lines.size() / plain,
              lines.size() / tuned);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc >= 4) {
    return gen(argv[2], std::strtoull(argv[3], nullptr, 10),
               argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1);
  }
  if (mode == "append" && argc >= 5) {
    return append(argv[2], std::atof(argv[3]), std::atof(argv[4]),
                  argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1);
  }
  if (mode == "latency" && argc >= 6) {
    return latency(argv[2], std::atof(argv[3]), std::atof(argv[4]), std::atoi(argv[5]));
  }
  if (mode == "spread" && argc >= 6) {
    return spread(argv[2], std::stoul(argv[3]), std::stod(argv[4]), std::stod(argv[5]));
  }
  if (mode == "classify" && argc >= 3) {
    return classify(argv[2], argc > 3 ? std::strtoull(argv[3], nullptr, 10) : SIZE_MAX);
  }
  std::fprintf(stderr,
               "usage: e2e_tool gen FILE N [SEED] | append FILE RATE SECONDS [SEED] |\n"
               "       latency FILE RATE SECONDS PORT | classify FILE [MAXLINES] |\n"
               "       spread DIR FILES RATE SECONDS\n");
  return 2;
}
