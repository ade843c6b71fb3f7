// What the line's road costs on this machine with nothing of the agent's in
// it: a writer appends 20 lines of 120 bytes every millisecond (20 k lines/s);
// a reader thread wakes every 10 ms, reads what was appended, copies its lines
// into a block and hands the block to a consumer thread by a condition
// variable; the consumer looks at every byte once. The CPU time of the two
// threads is the floor under the agent's "20 k lines/s into one file" figure
// for a design of two threads woken a hundred times a second each.
//
//   road_floor [--cpu N] [--one-thread] [--files N] [--seconds S]
//
// --cpu pins the reader and the consumer (not the writer) to CPU N, as
// files_bench.py --cpus pins the agent. --one-thread has the reader look at
// the bytes itself, with no hand-over: the floor of a one-thread road.
// --files N spreads the same 20 k lines/s over N files in one directory, each
// written in turn (at 1,000 files, a line to each every 50 ms), and the reader
// follows them as the agent does where inotify sees the directory: each turn
// it takes the directory's events and reads each file named there once, with
// O_NOATIME. That is the floor under "over 1,000 files": one read per write.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

double threadCPU() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t s;
  CPU_ZERO(&s);
  CPU_SET(cpu, &s);
  pthread_setaffinity_np(pthread_self(), sizeof s, &s);
}

// Words of the block, so that every byte is read and the result is used.
unsigned countWords(const std::vector<char>& b) {
  unsigned words = 0;
  bool in = false;
  for (char c : b) {
    const bool w = c != ' ' && c != '\n';
    words += static_cast<unsigned>(w && !in);
    in = w;
  }
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  int cpu = -1;
  bool oneThread = false;
  int files = 1;
  double seconds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cpu" && i + 1 < argc) {
      cpu = std::atoi(argv[++i]);
    } else if (a == "--one-thread") {
      oneThread = true;
    } else if (a == "--files" && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: road_floor [--cpu N] [--one-thread] [--files N] [--seconds S]\n");
      return 2;
    }
  }
  char dir[] = "/tmp/road_floor.XXXXXX";
  if (!mkdtemp(dir)) {
    std::perror("mkdtemp");
    return 1;
  }
  if (files < 1 || files > 100000) {
    std::fprintf(stderr, "road_floor: --files wants 1 to 100000\n");
    return 2;
  }
  // One file: app.log. More: f0 ... f<N-1>, named so an event's name is its index.
  std::vector<std::string> paths;
  std::vector<int> wfds, rfds;
  for (int i = 0; i < files; ++i) {
    paths.push_back(std::string(dir) + (files == 1 ? "/app.log" : "/f" + std::to_string(i)));
    wfds.push_back(::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    rfds.push_back(::open(paths.back().c_str(), O_RDONLY | O_CLOEXEC | (files > 1 ? O_NOATIME : 0)));
    if (wfds.back() < 0 || rfds.back() < 0) {
      std::perror("open");
      return 1;
    }
  }
  int inotifyFd = -1;
  if (files > 1) {
    inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0 || inotify_add_watch(inotifyFd, dir, IN_MODIFY | IN_CREATE | IN_DELETE |
                                                            IN_MOVED_FROM | IN_MOVED_TO) < 0) {
      std::perror("inotify");
      return 1;
    }
  }
  std::string line(119, 'x');
  line += '\n';
  for (size_t i = 0; i < line.size() - 1; i += 6) line[i] = ' ';
  std::string slice;
  for (int j = 0; j < 20; ++j) slice += line;
  const int turns = static_cast<int>(seconds * 100);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<std::vector<char>>> ready;  // handed over, not yet taken
  bool done = false;
  unsigned words = 0;
  double consumerCPU = 0;

  std::thread writer([&] {
    auto t = std::chrono::steady_clock::now();
    int next = 0;  // the file the next line goes to, with --files
    for (int k = 0; k < turns * 10; ++k) {
      t += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(t);
      if (files == 1) {
        if (::write(wfds[0], slice.data(), slice.size()) < 0) return;
        continue;
      }
      for (int j = 0; j < 20; ++j, next = (next + 1) % files)
        if (::write(wfds[static_cast<size_t>(next)], line.data(), line.size()) < 0) return;
    }
  });
  std::thread consumer([&] {
    pin(cpu);
    const double c0 = threadCPU();
    for (;;) {
      std::vector<std::unique_ptr<std::vector<char>>> taken;
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return !ready.empty() || done; });
        if (ready.empty()) break;
        taken.swap(ready);
      }
      for (const auto& b : taken) words += countWords(*b);
    }
    consumerCPU = threadCPU() - c0;
  });

  pin(cpu);
  static char buf[65536];
  static char events[1 << 18];
  std::vector<int> toRead;
  std::vector<char> seen(static_cast<size_t>(files), 0);
  uint64_t reads = 0;
  const double c0 = threadCPU();
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < turns; ++k) {
    timespec ts{0, 10'000'000};
    ::ppoll(nullptr, 0, &ts, nullptr);
    toRead.clear();
    if (files == 1) {
      toRead.push_back(0);
    } else {
      // Each file named by an event of the turn, once.
      for (;;) {
        const ssize_t got = ::read(inotifyFd, events, sizeof events);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
          const auto* e = reinterpret_cast<const inotify_event*>(events + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          if (e->len == 0 || e->name[0] != 'f') continue;
          const int i = std::atoi(e->name + 1);
          if (i < 0 || i >= files || seen[static_cast<size_t>(i)]) continue;
          seen[static_cast<size_t>(i)] = 1;
          toRead.push_back(i);
        }
      }
    }
    auto b = std::make_unique<std::vector<char>>();
    for (int i : toRead) {
      seen[static_cast<size_t>(i)] = 0;
      const ssize_t n = ::read(rfds[static_cast<size_t>(i)], buf, sizeof buf);
      ++reads;
      const char* p = buf;
      size_t left = n > 0 ? static_cast<size_t>(n) : 0;
      while (left > 0) {
        const void* nl = std::memchr(p, '\n', left);
        if (!nl) break;
        const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - p) + 1;
        b->insert(b->end(), p, p + len);
        p += len;
        left -= len;
      }
    }
    if (oneThread) {
      words += countWords(*b);
      continue;
    }
    {
      std::lock_guard l(mu);
      ready.push_back(std::move(b));
    }
    cv.notify_one();
  }
  const double readerCPU = threadCPU() - c0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  {
    std::lock_guard l(mu);
    done = true;
  }
  cv.notify_one();
  consumer.join();
  writer.join();
  for (size_t i = 0; i < paths.size(); ++i) {
    ::close(wfds[i]);
    ::close(rfds[i]);
    ::unlink(paths[i].c_str());
  }
  if (inotifyFd >= 0) ::close(inotifyFd);
  ::rmdir(dir);
  std::printf("reader %.2f%%  consumer %.2f%%  total %.2f%% of a core  (%d files, %.0f reads/s, words %u)\n",
              100 * readerCPU / wall, 100 * consumerCPU / wall,
              100 * (readerCPU + consumerCPU) / wall, files, static_cast<double>(reads) / wall, words);
  return 0;
}
