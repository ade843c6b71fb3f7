// The reader loop: one thread follows every configured file, woken by one
// inotify instance and one timer structure; each file keeps the rules of the
// tailer (size and identity tests at end of file, adaptive wait, polling as the
// ground truth), and patterns add and forget files as they come and go.
#include "reader/reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/os.h"
#include "reader/state.h"

namespace quellan {

struct FollowControl::Shared {
  std::mutex mu;
  std::condition_variable_any cv;
  int wakeFd = -1;                   // guarded by mu; the running loop's eventfd
  bool ended = false;                // guarded by mu; the loop has returned
  std::optional<FollowSet> pending;  // guarded by mu; the newest set not yet taken
  uint64_t asked = 0;                // guarded by mu; sets handed over
  uint64_t taken = 0;                // guarded by mu; of those, taken by the loop
};

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr size_t kBufSize = 65536;
// What one file may read in one turn, so that a busy file cannot starve the rest.
constexpr size_t kSliceBytes = 1 << 20;
constexpr nanoseconds kDefaultPoll = milliseconds(250);
constexpr int64_t kDefaultMaxLine = 1 << 20;
// A gathered line never holds more than this; a sparse hole of NUL bytes left by
// a copy-truncate looks like one enormous line.
constexpr size_t kMaxGathered = 16u << 20;
constexpr nanoseconds kRotateWait = milliseconds(50);
// The wait after a poll that found data. With change notification a burst is
// read at once anyway, so the reader may wait longer and take a steady writer's
// lines ten milliseconds at a time instead of waking for each write.
constexpr nanoseconds kBusyWaitPolling = milliseconds(1);
constexpr nanoseconds kBusyWaitNotify = milliseconds(10);
// Deadlines of longer waits are rounded up to this grid so that many files share
// one wake-up.
constexpr nanoseconds kGrid = milliseconds(5);
constexpr nanoseconds kReadOn = std::chrono::seconds(5);
constexpr nanoseconds kRescanEvery = std::chrono::seconds(5);
constexpr nanoseconds kRescanSoon = milliseconds(20);
constexpr nanoseconds kPublishEvery = std::chrono::seconds(1);
// The ground-truth poll of a file whose every change is notified.
constexpr nanoseconds kWatchedSweep = std::chrono::seconds(2);
constexpr int64_t kDefaultMaxFiles = 4096;
constexpr size_t kMaxSpare = 4096;
constexpr size_t kMaxRetired = 65536;
constexpr nanoseconds kRetiredFor = std::chrono::minutes(10);
constexpr int64_t kFingerprint = 64;
constexpr size_t kFlushLines = 4096;
constexpr int kMaxGlobDepth = 40;
constexpr size_t kMaxGlobEntries = 1'000'000;
constexpr const char* kOversized = "[collector] dropped oversized partial line";
constexpr const char* kNotRegular = "not a regular file";
constexpr uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;
constexpr uint32_t kFileMask = IN_MODIFY;

std::string errnoText(int e) { return std::generic_category().message(e); }

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

bool hasWildcard(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool matchElems(const std::vector<std::string>& pat, size_t pi, const std::vector<std::string>& s,
                size_t si) {
  if (pi == pat.size()) return si == s.size();
  if (pat[pi] == "**") {
    for (size_t k = si; k <= s.size(); ++k) {
      if (matchElems(pat, pi + 1, s, k)) return true;
      if (k < s.size() && s[k][0] == '.') return false;  // ** crosses no hidden directory
    }
    return false;
  }
  if (si == s.size()) return false;
  if (::fnmatch(pat[pi].c_str(), s[si].c_str(), FNM_PERIOD) != 0) return false;
  return matchElems(pat, pi + 1, s, si + 1);
}

// File systems on which every change to a file, by any process on the host,
// reaches inotify. Network file systems (changes made on other hosts), FUSE and
// the like are followed by polling at PollInterval.
bool localFileSystem(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x794C7630:  // overlayfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
      return true;
    default: return false;
  }
}

// The name an open file has now, as the kernel knows it; empty when unknown.
std::string currentName(int fd) {
  char target[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

using Identity = std::pair<dev_t, ino_t>;

// What an entry brings from the set that added it, kept while it stays.
struct EntryRules {
  bool startAtEnd = false;
  nanoseconds poll{0};  // <= 0 means kDefaultPoll
  int64_t maxLine = 0;  // <= 0 means kDefaultMaxLine

  EntryRules normalized() const {
    EntryRules r = *this;
    if (r.poll <= nanoseconds::zero()) r.poll = kDefaultPoll;
    if (r.maxLine <= 0) r.maxLine = kDefaultMaxLine;
    return r;
  }
};

// One open file: the path's current file, or one rotated away and read on.
struct Source {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t offset = 0;
  int64_t size = 0;
  std::string partial;
  bool skipping = false;  // past the gathered-line cap, up to the next line feed
  bool sizeless = false;  // its size reads 0 while reads return data (procfs)
  bool localFS = false;   // on a file system whose changes all reach inotify
  int wd = -1;
  Clock::time_point lastGrowth;
  // The book of positions' slot for this file, and how many of its first bytes
  // the book's fingerprint covers.
  uint32_t slot = LinePos::kNone;
  int64_t headLen = 0;

  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
  Identity id() const { return {dev, ino}; }
};

// One literal path, or one file found through a pattern (followed by identity).
struct Follower {
  uint64_t id = 0;
  std::string path;   // literal: as configured; pattern: the file's current name
  std::string entry;  // the configured entry
  std::string dirPath;
  EntryRules rules;
  bool bound = false;  // found through a pattern
  bool first = true;   // no open has succeeded yet
  std::unique_ptr<Source> cur;
  std::vector<std::unique_ptr<Source>> drains;  // rotated away, read on
  std::string carry;  // held bytes of a closed file, for the path's next line
  bool renamedAway = false;
  bool transient = false;
  bool reopenDue = false;
  bool draining = false;  // pattern file that no longer matches
  bool gone = false;
  bool gotData = false;
  nanoseconds eofWait{0};
  Clock::time_point lastData;
  std::string lastFailure;  // the failure last logged
  std::string lastError;    // the current failure, empty when none
  std::string state = "waiting";
  uint64_t lines = 0;
  uint64_t rotations = 0;
  int64_t lastReadUnix = 0;
  int dirWd = -1;
  // Scheduling, owned by the loop.
  Clock::time_point due = Clock::time_point::max();
  bool queued = false;
};

struct PatternEntry {
  std::string entry;
  EntryRules rules;
  std::set<std::string> watchedDirs;
  size_t files = 0;
  bool fresh = true;  // not scanned yet: its first matches honour startAtEnd
};

struct Watch {
  std::vector<uint64_t> users;  // followers
  bool patternDir = false;
  std::string dir;  // for a pattern's directory
};

struct Settings {
  std::vector<std::string> literals;
  std::vector<std::string> patterns;
  std::vector<std::string> exclude;
  size_t maxFiles = kDefaultMaxFiles;
  EntryRules rules;  // of the entries above
  std::function<void(std::string&&)> emit;
  std::function<void(std::vector<std::string>&, std::vector<LinePos>&)> emitBatch;
  Positions* book = nullptr;
  LogFunc logf;
  std::function<void()> onRotate;
  std::shared_ptr<FileTable> table;
  std::shared_ptr<FollowControl::Shared> control;
  std::shared_ptr<ManualClock> clock;
  bool coalesce = false;
};

enum class Outcome { kEof, kMore, kError };

class Loop {
 public:
  Loop(std::stop_token t, Settings s, const TailHooks& h)
      : token(std::move(t)), cfg(std::move(s)), hooks(h), buf(new char[kBufSize]) {
    cfg.rules = cfg.rules.normalized();
  }
  ~Loop() {
    detachControl();
    if (cfg.clock && wakeFd >= 0) cfg.clock->Detach(wakeFd);
    followers.clear();
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void Run() {
    setUpNotify();
    std::stop_callback onStop(token, [this] {
      if (wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t r = ::write(wakeFd, &one, sizeof one);
        (void)r;
      }
    });
    now = clockNow();
    for (const auto& p : cfg.literals) addLiteral(p, cfg.rules);
    for (const auto& p : cfg.patterns) addPattern(p, cfg.rules);
    attachControl();
    if (cfg.clock && wakeFd >= 0) cfg.clock->Attach(wakeFd);
    takeUpdate();
    if (!patterns.empty()) rescan();
    nextPublish = now;

    while (!token.stop_requested()) {
      now = clockNow();
      takeUpdate();
      fireTimers();
      if (!patterns.empty() && now >= rescanDue) rescan();
      runReady();
      flush();
      reap();
      if (cfg.table && now >= nextPublish) publish();
      if (token.stop_requested()) break;
      if (!ready.empty()) continue;
      wait();
    }
  }

 private:
  // ---- scheduling

  Clock::time_point clockNow() const { return cfg.clock ? cfg.clock->Now() : Clock::now(); }

  void enqueue(Follower& f) {
    if (f.queued || f.gone) return;
    f.queued = true;
    f.due = Clock::time_point::max();
    ready.push_back(f.id);
  }

  // Runs `f` at `at` or earlier; an earlier deadline already set is kept.
  void schedule(Follower& f, Clock::time_point at) {
    if (f.queued || f.gone) return;
    if (at <= now) {
      enqueue(f);
      return;
    }
    if (at >= f.due) return;
    f.due = at;
    timers.push({at, f.id});
  }

  static Clock::time_point onGrid(Clock::time_point t) {
    auto since = t.time_since_epoch();
    auto rem = since % kGrid;
    return rem == nanoseconds::zero() ? t : t + (kGrid - rem);
  }

  void after(Follower& f, nanoseconds wait) {
    if (wait <= nanoseconds::zero()) {
      enqueue(f);
      return;
    }
    auto at = now + wait;
    if (wait >= 8 * kGrid) at = onGrid(at);
    schedule(f, at);
  }

  void fireTimers() {
    while (!timers.empty() && timers.top().at <= now) {
      Timer t = timers.top();
      timers.pop();
      auto it = followers.find(t.id);
      if (it == followers.end()) continue;
      Follower& f = *it->second;
      if (f.due != t.at) continue;  // superseded
      enqueue(f);
    }
  }

  void runReady() {
    std::deque<uint64_t> turn;
    turn.swap(ready);
    for (uint64_t id : turn) {
      if (token.stop_requested()) return;
      auto it = followers.find(id);
      if (it == followers.end()) continue;
      Follower& f = *it->second;
      f.queued = false;
      if (f.gone) continue;
      nanoseconds w = f.bound ? stepBound(f) : stepLiteral(f);
      if (batch.size() >= kFlushLines) flush();
      if (f.gone) continue;
      after(f, w);
      if (f.gotData) lastBusy = now;
    }
  }

  void wait() {
    // A superseded deadline (the file was read meanwhile, or given an earlier
    // one) would wake the loop for nothing.
    while (!timers.empty()) {
      auto it = followers.find(timers.top().id);
      if (it != followers.end() && it->second->due == timers.top().at) break;
      timers.pop();
    }
    Clock::time_point until = Clock::time_point::max();
    if (!timers.empty()) until = timers.top().at;
    if (!patterns.empty()) until = std::min(until, rescanDue);
    if (cfg.table) until = std::min(until, nextPublish);
    // While files are busy, change notifications are taken with the next timer
    // instead of one wake-up per write; a burst on an idle file still wakes the
    // loop within one busy wait.
    bool quietNotify = coalescing() && now - lastBusy < kBusyWaitNotify;
    if (quietNotify) until = std::min(until, lastBusy + kBusyWaitNotify);
    struct pollfd fds[2] = {{wakeFd, POLLIN, 0}, {quietNotify ? -1 : inotifyFd, POLLIN, 0}};
    int nfds = inotifyFd >= 0 ? 2 : 1;
    struct timespec ts;
    struct timespec* tsp = nullptr;
    if (until != Clock::time_point::max()) {
      auto d = std::max(nanoseconds::zero(), until - clockNow());
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
      ts.tv_sec = static_cast<time_t>(secs.count());
      ts.tv_nsec = static_cast<long>((d - secs).count());
      tsp = &ts;
    }
    if (wakeFd < 0) {
      // No way to be woken on stop: never wait long.
      struct timespec cap = {0, 50'000'000};
      if (!tsp || ts.tv_sec > 0 || ts.tv_nsec > cap.tv_nsec) tsp = &cap;
    }
    int r = ::ppoll(wakeFd >= 0 ? fds : fds + 1, wakeFd >= 0 ? nfds : nfds - 1, tsp, nullptr);
    now = clockNow();
    if (r > 0 && wakeFd >= 0 && (fds[0].revents & POLLIN)) {
      uint64_t n;
      ssize_t got = ::read(wakeFd, &n, sizeof n);  // an update, the stop, or the clock moved
      (void)got;
    }
    if (inotifyFd >= 0 && (r > 0 || quietNotify)) readEvents();
  }

  // ---- change notification

  void setUpNotify() {
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (hooks.DisableNotify) return;
    inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) {
      log(Format("change notification unavailable ({}); following by polling alone",
                 errnoText(errno)));
    }
  }

  nanoseconds busyWait(const Follower& f) const {
    return std::min(coalescing() ? kBusyWaitNotify : kBusyWaitPolling, f.rules.poll);
  }

  // Whether a steady writer's lines are taken a busy wait at a time rather
  // than at every write: with change notification and batched hand-over.
  bool coalescing() const { return inotifyFd >= 0 && cfg.coalesce; }

  void notify(Follower& f) {
    if (f.queued || f.gone) return;
    // A file that appears before the first open is taken from its end at the
    // next poll, as without notification; waking at its creation would race
    // with its creator's first write.
    if (!f.cur && f.first && f.rules.startAtEnd) return;
    auto at = f.lastData + busyWait(f);
    if (at <= now) {
      enqueue(f);
    } else {
      schedule(f, onGrid(at));
    }
  }

  int addWatch(const std::string& p, uint32_t mask, uint64_t user, bool patternDir) {
    if (inotifyFd < 0) return -1;
    int wd = ::inotify_add_watch(inotifyFd, p.c_str(), mask);
    if (wd < 0) return -1;
    Watch& w = watches[wd];
    if (patternDir) {
      w.patternDir = true;
      w.dir = p;
    } else if (std::find(w.users.begin(), w.users.end(), user) == w.users.end()) {
      w.users.push_back(user);
    }
    return wd;
  }

  void releaseWatch(int wd, uint64_t user) {
    if (wd < 0) return;
    auto it = watches.find(wd);
    if (it == watches.end()) return;
    auto& u = it->second.users;
    u.erase(std::remove(u.begin(), u.end(), user), u.end());
    if (u.empty() && !it->second.patternDir) {
      ::inotify_rm_watch(inotifyFd, wd);
      watches.erase(it);
    }
  }

  void watchSource(Follower& f, Source& s) {
    if (inotifyFd < 0) return;
    // The open file itself, which the path may no longer name.
    int wd = addWatch("/proc/self/fd/" + std::to_string(s.fd), kFileMask, f.id, false);
    if (wd < 0 && !f.bound) wd = addWatch(f.path, kFileMask, f.id, false);
    if (s.wd >= 0 && s.wd != wd) releaseWatch(s.wd, f.id);
    s.wd = wd;
  }

  void watchDir(Follower& f) {
    if (inotifyFd < 0 || f.bound) return;
    // Re-added at every open: the directory may have been missing, removed or
    // replaced; an existing watch on the same directory is simply kept.
    int wd = addWatch(f.dirPath, kDirMask, f.id, false);
    if (f.dirWd >= 0 && f.dirWd != wd) releaseWatch(f.dirWd, f.id);
    f.dirWd = wd;
  }

  void forgetWatch(int wd) {
    auto it = watches.find(wd);
    if (it == watches.end()) return;
    for (uint64_t u : it->second.users) {
      auto fi = followers.find(u);
      if (fi == followers.end()) continue;
      Follower& f = *fi->second;
      if (f.dirWd == wd) f.dirWd = -1;
      if (f.cur && f.cur->wd == wd) f.cur->wd = -1;
      for (auto& d : f.drains)
        if (d->wd == wd) d->wd = -1;
    }
    if (it->second.patternDir) {
      for (auto& p : patterns) p.watchedDirs.erase(it->second.dir);
    }
    watches.erase(it);
  }

  void readEvents() {
    alignas(struct inotify_event) char ev[16384];
    for (;;) {
      ssize_t r = ::read(inotifyFd, ev, sizeof ev);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      // Room for another event was left: the queue was empty, and asking
      // again would only return EAGAIN.
      const bool drained =
          static_cast<size_t>(r) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof ev;
      for (char* p = ev; p < ev + r;) {
        auto* e = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + e->len;
        if (e->mask & IN_Q_OVERFLOW) {
          for (auto& [id, f] : followers) enqueue(*f);
          rescanDue = now;
          continue;
        }
        auto it = watches.find(e->wd);
        if (it == watches.end()) continue;
        if (e->mask & IN_IGNORED) {
          forgetWatch(e->wd);
          continue;
        }
        if (it->second.patternDir &&
            (e->mask & (IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE))) {
          rescanDue = std::min(rescanDue, now + kRescanSoon);
        }
        const bool dirEvent = (e->mask & IN_ISDIR) || e->len > 0;
        for (uint64_t u : it->second.users) {
          auto fi = followers.find(u);
          if (fi == followers.end()) continue;
          Follower& f = *fi->second;
          // A directory event matters only for the entry that names the path.
          if (dirEvent && e->len > 0) {
            std::string_view name(e->name);
            std::string_view base = std::string_view(f.path).substr(f.path.rfind('/') + 1);
            if (name != base) continue;
          }
          notify(f);
        }
      }
      if (drained) return;
    }
  }

  // ---- emitting

  std::string spareString() {
    if (spare.empty()) return std::string();
    std::string s = std::move(spare.back());
    spare.pop_back();
    return s;
  }

  void out(std::string&& line, const Source& s) {
    if (cfg.emitBatch) {
      batch.push_back(std::move(line));
      batchPos.push_back(LinePos{s.slot, s.offset});
    } else if (cfg.emit) {
      cfg.emit(std::move(line));
    }
  }

  void flush() {
    if (batch.empty()) return;
    if (cfg.emitBatch) cfg.emitBatch(batch, batchPos);
    batchPos.clear();
    for (auto& s : batch) {
      if (spare.size() >= kMaxSpare) break;
      s.clear();
      spare.push_back(std::move(s));
    }
    batch.clear();
  }

  // `s.offset` is already past the line.
  void emitLine(Follower& f, Source& s, std::string& line) {
    trimNewline(line);
    ++f.lines;
    ++version;
    out(std::move(line), s);
    line = spareString();
    line.clear();  // a moved-from string is valid but unspecified
  }

  void emitMarker(Follower& f, const Source& s) {
    ++f.lines;
    ++version;
    out(std::string(kOversized), s);
  }

  // ---- the read step, for a path's file and a rotated-away one alike

  void gather(Follower& f, Source& s, const char* p, size_t n) {
    if (s.skipping) return;
    if (s.partial.size() + n > kMaxGathered) {
      std::string().swap(s.partial);
      s.skipping = true;
      emitMarker(f, s);
      return;
    }
    s.partial.append(p, n);
  }

  void consume(Follower& f, Source& s, const char* p, size_t n) {
    while (n > 0) {
      const void* nl = std::memchr(p, '\n', n);
      if (!nl) {
        gather(f, s, p, n);
        s.offset += static_cast<int64_t>(n);
        return;
      }
      size_t k = static_cast<const char*>(nl) - p + 1;
      s.offset += static_cast<int64_t>(k);
      if (s.skipping) {
        s.skipping = false;
      } else if (s.partial.size() + k - 1 > kMaxGathered) {
        std::string().swap(s.partial);
        emitMarker(f, s);
      } else {
        s.partial.append(p, k);
        emitLine(f, s, s.partial);
      }
      p += k;
      n -= k;
    }
  }

  // Reads `s` until end of file, an error, or `budget` bytes.
  Outcome readSome(Follower& f, Source& s, size_t& budget, int& err) {
    while (budget > 0) {
      ssize_t r = ::read(s.fd, buf.get(), kBufSize);
      if (r < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return Outcome::kError;
      }
      if (r == 0) return Outcome::kEof;
      size_t n = static_cast<size_t>(r);
      budget -= std::min(budget, n);
      s.lastGrowth = now;
      f.lastData = now;
      lastBusy = now;
      f.gotData = true;
      f.lastReadUnix = unixNow();
      consume(f, s, buf.get(), n);
      // A slice holds more lines than the default line queue; handing them on
      // as they gather keeps the queue topped up while a pausing reader reads.
      if (batch.size() >= kFlushLines) flush();
      // A regular file that returns less than was asked for is at its end;
      // asking again would only return 0. A file without a size may return
      // short reads before its end, and is asked again.
      if (n < kBufSize && !s.sizeless) return Outcome::kEof;
    }
    return Outcome::kMore;
  }

  // At end of file: a held unfinished line longer than MaxLineBytes is dropped.
  void checkOversized(Follower& f, Source& s) {
    growHead(s);
    if (static_cast<int64_t>(s.partial.size()) <= f.rules.maxLine) return;
    std::string().swap(s.partial);
    emitMarker(f, s);
  }

  void readToEnd(Follower& f, Source& s) {
    while (!token.stop_requested()) {
      size_t budget = kSliceBytes;
      int err = 0;
      Outcome o = readSome(f, s, budget, err);
      if (o == Outcome::kMore) continue;
      if (o == Outcome::kError) log(LogLevel::kError, Format("read error {}: {}", f.path, errnoText(err)),
            {{"path", f.path}, {"error", errnoText(err)}});
      if (o == Outcome::kEof) checkOversized(f, s);
      return;
    }
  }

  // ---- opening

  // Opens `p` read-only. A FIFO would otherwise wait for a writer (O_NONBLOCK);
  // anything but a regular file is refused.
  Status openSource(const std::string& p, bool seekEnd, std::unique_ptr<Source>& out) {
    // Without O_NOATIME every read of a file that is being written dirties its
    // inode (relatime updates atime while it is older than mtime); the kernel
    // grants the flag only to the file's owner, so others open without it.
    int nfd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOATIME);
    if (nfd < 0 && errno == EPERM) nfd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (nfd < 0) {
      int e = errno;
      return e == ENOENT ? Status::NotFound(errnoText(e)) : Status::Error(errnoText(e));
    }
    struct stat st;
    if (::fstat(nfd, &st) != 0) {
      int e = errno;
      ::close(nfd);
      return Status::Error(errnoText(e));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(nfd);
      return Status::Error(kNotRegular);
    }
    auto s = std::make_unique<Source>();
    s->localFS = localFileSystem(nfd);
    s->fd = nfd;
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    s->size = st.st_size;
    s->lastGrowth = now;
    if (seekEnd) {
      off_t end = ::lseek(nfd, 0, SEEK_END);
      if (end >= 0) s->offset = end;
      else ::lseek(nfd, 0, SEEK_SET);
    }
    out = std::move(s);
    return Status();
  }

  // `error`: the reason alone, for the line's fields.
  void fail(Follower& f, const std::string& msg, bool refused, std::string_view error) {
    ++version;
    f.lastError = msg;
    f.state = refused ? "refused" : "error";
    if (msg == f.lastFailure) return;
    f.lastFailure = msg;
    log(LogLevel::kWarn, msg, {{"path", f.path}, {"error", error}, {"state", f.state}});
  }

  void succeeded(Follower& f) {
    ++version;
    f.lastFailure.clear();
    f.lastError.clear();
    f.state = "reading";
  }

  void rotated(Follower& f) {
    ++version;
    ++f.rotations;
    if (cfg.onRotate) cfg.onRotate();
  }

  void take(Follower& f, std::unique_ptr<Source> s) {
    ++version;
    track(f.path, *s);
    if (!f.carry.empty()) {
      s->partial = std::move(f.carry) + s->partial;
      f.carry.clear();
    }
    f.cur = std::move(s);
    watchSource(f, *f.cur);
  }

  // A file about to be read: the book of positions says where it continues
  // (the last run's record of it), and tags its lines from here on.
  void track(const std::string& path, Source& s) {
    if (!cfg.book) return;
    int64_t at = s.offset;
    s.slot = cfg.book->Open(path, s.fd, s.dev, s.ino, s.size, at);
    s.headLen = std::min(std::max(s.size, at), kFingerprintBytes);
    if (at != s.offset && ::lseek(s.fd, at, SEEK_SET) == at) s.offset = at;
  }

  // While the book's fingerprint of a file is shorter than it can be, a longer
  // one is taken as the file grows.
  void growHead(Source& s) {
    if (!cfg.book || s.headLen >= kFingerprintBytes || s.offset <= s.headLen) return;
    cfg.book->Grow(s.slot, s.fd, s.offset);
    s.headLen = std::min(s.offset, kFingerprintBytes);
  }

  void restartAt0(Source& s) {
    ::lseek(s.fd, 0, SEEK_SET);
    s.offset = 0;
    s.skipping = false;
    s.headLen = 0;
    if (cfg.book) cfg.book->Restart(s.slot, 0);
  }

  // Lets go of a file. Bytes still held complete the path's next line.
  void closeSource(Follower& f, std::unique_ptr<Source> s) {
    ++version;
    if (cfg.book) cfg.book->Close(s->slot);
    releaseWatch(s->wd, f.id);
    if (!s->partial.empty() && !s->skipping && !f.bound) {
      if (f.cur) {
        f.cur->partial.insert(0, s->partial);
      } else {
        f.carry += s->partial;
      }
    }
  }

  // The path names another file now: what reached this one is read first, and a
  // file still linked somewhere is read on for a while, for late writers.
  void retire(Follower& f, std::unique_ptr<Source> s) {
    readToEnd(f, *s);
    struct stat st;
    if (::fstat(s->fd, &st) == 0 && st.st_nlink > 0) {
      s->lastGrowth = now;
      // Recorded under the name it has now, where a restart may find it.
      if (cfg.book) {
        std::string name = currentName(s->fd);
        if (!name.empty()) cfg.book->Rename(s->slot, name);
      }
      f.drains.push_back(std::move(s));
    } else {
      closeSource(f, std::move(s));
    }
  }

  // Reads the rotated-away files; true when one has more than the slice held.
  bool readDrains(Follower& f, size_t& budget) {
    for (size_t i = 0; i < f.drains.size();) {
      if (budget == 0) return true;
      Source& d = *f.drains[i];
      int err = 0;
      Outcome o = readSome(f, d, budget, err);
      if (o == Outcome::kMore) return true;
      bool done = false;
      if (o == Outcome::kError) {
        log(LogLevel::kError, Format("read error {}: {}", f.path, errnoText(err)),
            {{"path", f.path}, {"error", errnoText(err)}});
        done = true;
      } else {
        checkOversized(f, d);
        struct stat st;
        bool deleted = ::fstat(d.fd, &st) == 0 && st.st_nlink == 0;
        done = deleted || now - d.lastGrowth >= kReadOn;
      }
      if (done) {
        std::unique_ptr<Source> s = std::move(f.drains[i]);
        f.drains.erase(f.drains.begin() + static_cast<std::ptrdiff_t>(i));
        closeSource(f, std::move(s));
        continue;
      }
      ++i;
    }
    return false;
  }

  nanoseconds adaptive(Follower& f) {
    if (coalescing() && watched(f)) {
      // Every write, truncation and rename reaches the loop as a notification,
      // which reads at once (or with the coalescing delay); polling stays the
      // ground truth, at a slower sweep.
      f.gotData = false;
      f.eofWait = std::max(f.rules.poll, hooks.WatchedSweep > nanoseconds::zero()
                                             ? hooks.WatchedSweep
                                             : kWatchedSweep);
      if (!f.drains.empty() || f.draining) f.eofWait = std::min(f.eofWait, kReadOn);
      return f.eofWait;
    }
    f.eofWait = f.gotData ? busyWait(f) : std::min(f.eofWait * 2, f.rules.poll);
    f.gotData = false;
    if (!f.drains.empty() || f.draining) f.eofWait = std::min(f.eofWait, kReadOn);
    return f.eofWait;
  }

  // Whether change notification covers everything that can happen to the
  // follower's file: its own watch on a local file system, and for a literal
  // path the watch on its directory. Network and FUSE file systems do not
  // report changes made elsewhere.
  bool watched(const Follower& f) const {
    if (!f.cur || f.cur->wd < 0 || !f.cur->localFS) return false;
    for (const auto& d : f.drains)
      if (d->wd < 0 || !d->localFS) return false;
    return f.bound || f.dirWd >= 0;
  }

  // A size of 0 below the offset, while the file still returns data from its
  // start: a file without a size (procfs, some FUSE file systems).
  static bool looksSizeless(const Source& s) {
    char c;
    if (::pread(s.fd, &c, 1, 0) != 1) return false;
    struct stat st;
    return ::fstat(s.fd, &st) == 0 && st.st_size == 0;
  }

  // ---- one literal path

  Follower& addLiteral(const std::string& p, const EntryRules& rules) {
    auto f = std::make_unique<Follower>();
    f->id = ++lastId;
    f->path = p;
    f->entry = p;
    f->rules = rules;
    std::filesystem::path dir = std::filesystem::path(p).parent_path();
    f->dirPath = dir.empty() ? "." : dir.string();
    f->eofWait = rules.poll;
    Follower& ref = *f;
    followers.emplace(f->id, std::move(f));
    enqueue(ref);
    return ref;
  }

  nanoseconds stepLiteral(Follower& f) {
    size_t budget = kSliceBytes;
    // Rotated-away files first: their lines were written before the new file's.
    if (readDrains(f, budget)) return nanoseconds::zero();

    if (!f.cur) {
      if (f.dirWd < 0) watchDir(f);
      std::unique_ptr<Source> s;
      Status st = openSource(f.path, f.first && f.rules.startAtEnd, s);
      if (hooks.OnOpen) hooks.OnOpen(st.ok());
      if (!st.ok()) {
        if (st.IsNotFound()) {
          f.state = "waiting";
        } else {
          fail(f, Format("open {}: {}", f.path, st), st.message() == kNotRegular, st.message());
        }
        return f.drains.empty() ? f.rules.poll : std::min(f.rules.poll, adaptive(f));
      }
      f.first = false;
      succeeded(f);
      take(f, std::move(s));
      watchDir(f);
    }
    if (f.reopenDue) reopenAfterError(f);

    int err = 0;
    Outcome o = readSome(f, *f.cur, budget, err);
    if (o == Outcome::kMore) return nanoseconds::zero();
    if (o == Outcome::kError) {
      fail(f, Format("read error {}: {}", f.path, errnoText(err)), false, errnoText(err));
      f.reopenDue = true;
      return f.rules.poll;
    }
    Source& cur = *f.cur;
    checkOversized(f, cur);
    if (f.gotData && f.state != "reading") succeeded(f);

    flush();
    if (hooks.AtEndOfFile) hooks.AtEndOfFile();
    struct stat st;
    bool ok = ::stat(f.path.c_str(), &st) == 0;
    int e = ok ? 0 : errno;
    if (hooks.OnSizeCheck) hooks.OnSizeCheck(ok);
    if (!ok) {
      struct stat old;
      bool linked = ::fstat(cur.fd, &old) == 0 && old.st_nlink > 0;
      if (!linked) {
        // Deleted: what is left in it is read, then it is let go.
        std::unique_ptr<Source> s = std::move(f.cur);
        readToEnd(f, *s);
        closeSource(f, std::move(s));
        f.renamedAway = f.transient = false;
        f.state = "waiting";
        return f.rules.poll;
      }
      // Nothing at the path, as opposed to a dangling link: renamed away. Any
      // other failure may pass. Either way the open file is kept, and with it
      // its identity, so the same file coming back continues at `offset`.
      struct stat lst;
      bool missing = e == ENOENT && !(::lstat(f.path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode));
      if (missing) f.renamedAway = true;
      else f.transient = true;
      return adaptive(f);
    }
    cur.size = st.st_size;
    if (st.st_dev != cur.dev || st.st_ino != cur.ino) {
      // A file renamed away and replaced at the path may already have grown past
      // `offset`, so the size alone cannot be trusted to notice it.
      const int64_t oldOffset = cur.offset;
      const bool silent = f.transient && !f.renamedAway;
      std::unique_ptr<Source> next;
      Status os = openSource(f.path, false, next);
      if (!os.ok()) {
        if (!os.IsNotFound())
          fail(f, Format("open {}: {}", f.path, os), os.message() == kNotRegular, os.message());
        return f.rules.poll;  // the old file stays until another can be opened
      }
      f.renamedAway = f.transient = false;
      retire(f, std::move(f.cur));
      take(f, std::move(next));
      watchDir(f);
      if (!silent) {
        rotated(f);
        if (f.cur->size < oldOffset) {
          log(LogLevel::kInfo,
              Format("rotate/truncate detected: {} (size {} < offset {}), reopening", f.path,
                     f.cur->size, oldOffset),
              {{"path", f.path}, {"size", static_cast<int64_t>(f.cur->size)},
               {"offset", static_cast<int64_t>(oldOffset)}});
        } else {
          log(LogLevel::kInfo, Format("rotate/truncate detected: {} (file replaced), reopening", f.path),
              {{"path", f.path}});
        }
      }
      return kRotateWait;
    }
    f.renamedAway = f.transient = false;
    if (truncated(f, cur, st.st_size)) return kRotateWait;
    return adaptive(f);
  }

  // The path's file holds fewer bytes than were read from it: truncated in
  // place, read again from its start. A size of 0 while reads still return
  // data is a file without a size, followed without this test from then on.
  bool truncated(Follower& f, Source& cur, int64_t size) {
    if (size >= cur.offset || cur.sizeless) return false;
    if (size == 0 && looksSizeless(cur)) {
      cur.sizeless = true;
      return false;
    }
    const int64_t oldOffset = cur.offset;
    rotated(f);
    log(LogLevel::kInfo,
        Format("rotate/truncate detected: {} (size {} < offset {}), reopening", f.path, size,
               oldOffset),
        {{"path", f.path}, {"size", static_cast<int64_t>(size)},
         {"offset", static_cast<int64_t>(oldOffset)}});
    restartAt0(cur);
    return true;
  }

  // After a read error: the path is opened again; the very file still held open
  // (same device and inode, at least `offset` bytes long) continues at `offset`.
  void reopenAfterError(Follower& f) {
    f.reopenDue = false;
    std::unique_ptr<Source> next;
    Status st = openSource(f.path, false, next);
    if (!st.ok()) {
      if (!st.IsNotFound()) {
        fail(f, Format("open {}: {}", f.path, st), st.message() == kNotRegular, st.message());
      }
      return;
    }
    Source& cur = *f.cur;
    if (next->id() == cur.id() && next->size >= cur.offset) {
      if (::lseek(cur.fd, cur.offset, SEEK_SET) == cur.offset) return;
    }
    closeSource(f, std::move(f.cur));
    take(f, std::move(next));
  }

  // ---- a file found through a pattern

  nanoseconds stepBound(Follower& f) {
    size_t budget = kSliceBytes;
    Source& cur = *f.cur;
    int err = 0;
    Outcome o = readSome(f, cur, budget, err);
    if (o == Outcome::kMore) return nanoseconds::zero();
    if (o == Outcome::kError) {
      fail(f, Format("read error {}: {}", f.path, errnoText(err)), false, errnoText(err));
      return f.rules.poll;
    }
    checkOversized(f, cur);
    struct stat st;
    bool atName;
    if (watched(f) && !f.draining) {
      // Where notification sees every change, a rename or deletion in the
      // pattern's directory brings a rescan within kRescanSoon, and the rescan
      // (every kRescanEvery at the latest) names each file by its inode: the
      // open file tells its size without a lookup of the path, which would
      // cost more than the read.
      atName = ::fstat(cur.fd, &st) == 0 && st.st_nlink > 0;
    } else {
      atName = ::stat(f.path.c_str(), &st) == 0 && st.st_dev == cur.dev && st.st_ino == cur.ino;
    }
    // Found under its name, it is linked; only otherwise is it asked.
    struct stat old;
    const bool linked = atName || (::fstat(cur.fd, &old) == 0 && old.st_nlink > 0);
    if (!linked || (f.draining && now - cur.lastGrowth >= kReadOn)) {
      drop(f);
      return f.rules.poll;
    }
    if (f.draining) {
      // Back under a matching name (its directory was away a moment): the next
      // scan takes it back, and finds what appeared meanwhile.
      if (atName) rescanDue = std::min(rescanDue, now + kRescanSoon);
      return adaptive(f);
    }
    if (!atName) {
      // Renamed: the next scan finds its new name, or that it no longer matches.
      rescanDue = std::min(rescanDue, now + kRescanSoon);
      return adaptive(f);
    }
    cur.size = st.st_size;
    if (truncated(f, cur, st.st_size)) return kRotateWait;
    return adaptive(f);
  }

  // A file still linked somewhere may come back under a matching name (its
  // directory renamed away for longer than the read-on): it then continues
  // where it was let go, if its first bytes are still the same.
  void drop(Follower& f) {
    if (f.cur) {
      struct stat st;
      if (::fstat(f.cur->fd, &st) == 0 && st.st_nlink > 0 && f.cur->offset > 0) {
        if (retired.size() >= kMaxRetired) retired.erase(retired.begin());
        retired[f.cur->id()] = Retired{f.cur->offset, fingerprint(f.cur->fd, f.cur->offset), now};
      }
      closeSource(f, std::move(f.cur));
    }
    f.gone = true;
    anyGone = true;
    for (auto& p : patterns)
      if (p.entry == f.entry && p.files > 0) --p.files;
  }

  // The first bytes of a file, up to `offset`.
  static std::string fingerprint(int fd, int64_t offset) {
    char b[kFingerprint];
    size_t want = static_cast<size_t>(std::min<int64_t>(offset, kFingerprint));
    ssize_t n = ::pread(fd, b, want, 0);
    return n > 0 ? std::string(b, static_cast<size_t>(n)) : std::string();
  }

  // Where a file let go earlier continues, or 0.
  int64_t resumeAt(const Source& s) {
    auto it = retired.find(s.id());
    if (it == retired.end()) return 0;
    Retired r = it->second;
    retired.erase(it);
    if (s.size < r.offset || fingerprint(s.fd, r.offset) != r.head) return 0;
    return ::lseek(s.fd, r.offset, SEEK_SET) == r.offset ? r.offset : 0;
  }

  // Runs at every turn of the loop, so it walks the followers only after one
  // has gone.
  void reap() {
    if (!anyGone) return;
    anyGone = false;
    for (auto it = followers.begin(); it != followers.end();) {
      if (it->second->gone && !it->second->queued) {
        it = followers.erase(it);
        dirty = true;
      } else {
        if (it->second->gone) anyGone = true;  // taken at a later turn
        ++it;
      }
    }
  }

  // Walks the directories that `elems` can reach from `dir`, calling `onFile`
  // for every path the pattern matches.
  template <class F>
  void walk(PatternEntry& p, const std::string& dir, const std::vector<std::string>& elems,
            size_t i, int depth, size_t& visited, F& onFile) {
    if (i >= elems.size() || depth > kMaxGlobDepth || visited > kMaxGlobEntries) return;
    const std::string& el = elems[i];
    const bool last = i + 1 == elems.size();
    if (el == "**") {
      walk(p, dir, elems, i + 1, depth + 1, visited, onFile);
      watchPatternDir(p, dir);
      forEachEntry(dir, visited, [&](const std::string& name, unsigned char type, ino_t) {
        if (name[0] == '.') return;
        std::string sub = joinPath(dir, name);
        if (type == DT_DIR || (type == DT_UNKNOWN && isRealDir(sub)))
          walk(p, sub, elems, i, depth + 1, visited, onFile);
      });
      return;
    }
    if (!hasWildcard(el)) {
      std::string sub = joinPath(dir, el);
      if (last) {
        watchPatternDir(p, dir);
        onFile(sub, nullptr);
      } else {
        walk(p, sub, elems, i + 1, depth + 1, visited, onFile);
      }
      return;
    }
    watchPatternDir(p, dir);
    // The directory's device with each entry's inode names a file already
    // followed without a stat of it.
    struct stat dst;
    const bool haveDev = last && ::stat(dir.c_str(), &dst) == 0;
    forEachEntry(dir, visited, [&](const std::string& name, unsigned char type, ino_t ino) {
      if (::fnmatch(el.c_str(), name.c_str(), FNM_PERIOD) != 0) return;
      std::string sub = joinPath(dir, name);
      if (!last) {
        walk(p, sub, elems, i + 1, depth + 1, visited, onFile);
        return;
      }
      Identity hint{haveDev ? dst.st_dev : 0, ino};
      onFile(sub, haveDev && type == DT_REG ? &hint : nullptr);
    });
  }

  static bool isRealDir(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  template <class G>
  static void forEachEntry(const std::string& dir, size_t& visited, G&& g) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    struct Entry {
      std::string name;
      unsigned char type;
      ino_t ino;
      bool operator<(const Entry& o) const { return name < o.name; }
    };
    std::vector<Entry> names;
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.push_back(Entry{e->d_name, e->d_type, e->d_ino});
      if (++visited > kMaxGlobEntries) break;
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (auto& e : names) g(e.name, e.type, e.ino);
  }

  void watchPatternDir(PatternEntry& p, const std::string& dir) {
    if (inotifyFd < 0 || p.watchedDirs.count(dir)) return;
    if (addWatch(dir, kDirMask, 0, true) >= 0) p.watchedDirs.insert(dir);
  }

  bool excluded(const std::string& path) const {
    std::string_view base = std::string_view(path).substr(path.rfind('/') + 1);
    for (const auto& x : cfg.exclude) {
      if (x.find('/') == std::string::npos) {
        if (::fnmatch(x.c_str(), std::string(base).c_str(), FNM_PERIOD) == 0) return true;
      } else if (matchPath(x, path)) {
        return true;
      }
    }
    return false;
  }

  // Finds every file the patterns match. Files already followed keep their
  // place (a rotated copy whose new name still matches is not read again); new
  // ones are read from their beginning, or from their end at start-up when the
  // configuration says so.
  void rescan() {
    rescanDue = now + kRescanEvery;
    for (auto it = retired.begin(); it != retired.end();) {
      if (now - it->second.at > kRetiredFor) it = retired.erase(it);
      else ++it;
    }
    struct Match {
      std::string path;
      size_t pattern;
    };
    std::map<Identity, Match> found;
    std::set<Identity> known;
    for (auto& [id, fp] : followers)
      if (fp->bound && fp->cur && !fp->gone) known.insert(fp->cur->id());
    for (size_t pi = 0; pi < patterns.size(); ++pi) {
      PatternEntry& p = patterns[pi];
      std::vector<std::string> elems = splitPath(p.entry);
      size_t visited = 0;
      auto onFile = [&](const std::string& path, const Identity* hint) {
        if (excluded(path)) return;
        if (hint && known.count(*hint)) {
          found.emplace(*hint, Match{path, pi});
          return;
        }
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        found.emplace(Identity{st.st_dev, st.st_ino}, Match{path, pi});
      };
      walk(p, "/", elems, 0, 0, visited, onFile);
    }

    std::set<Identity> held;
    size_t boundCount = 0;
    for (auto& [id, fp] : followers) {
      Follower& f = *fp;
      if (f.gone) continue;
      if (!f.bound) {
        if (f.cur) held.insert(f.cur->id());
        for (auto& d : f.drains) held.insert(d->id());
        continue;
      }
      ++boundCount;
      auto it = found.find(f.cur->id());
      if (it != found.end()) {
        if (f.path != it->second.path) {
          f.path = it->second.path;
          if (cfg.book) cfg.book->Rename(f.cur->slot, f.path);
          dirty = true;
        }
        if (f.draining) {
          f.draining = false;
          f.state = "reading";
          dirty = true;
        }
        found.erase(it);
      } else if (!f.draining) {
        // No longer matches: read on, then forget. `path` keeps the name it
        // matched under, so that the file coming back under it is noticed.
        f.draining = true;
        f.state = "draining";
        dirty = true;
        f.cur->lastGrowth = now;
        enqueue(f);
      }
    }
    size_t leftOut = 0;
    for (auto& [identity, m] : found) {
      if (held.count(identity)) continue;
      if (boundCount >= cfg.maxFiles) {
        ++leftOut;
        continue;
      }
      std::unique_ptr<Source> s;
      const PatternEntry& pe = patterns[m.pattern];
      Status st = openSource(m.path, pe.fresh && pe.rules.startAtEnd, s);
      if (!st.ok() || s->id() != identity) continue;  // changed meanwhile: next scan
      if (int64_t at = resumeAt(*s)) s->offset = at;
      auto f = std::make_unique<Follower>();
      f->id = ++lastId;
      f->path = m.path;
      f->entry = pe.entry;
      f->rules = pe.rules;
      f->bound = true;
      f->first = false;
      f->eofWait = pe.rules.poll;
      f->state = "reading";
      Follower& ref = *f;
      followers.emplace(f->id, std::move(f));
      take(ref, std::move(s));
      ++patterns[m.pattern].files;
      ++boundCount;
      enqueue(ref);
      dirty = true;
    }
    if (leftOut != lastLeftOut) {
      if (leftOut > 0) {
        log(LogLevel::kWarn,
            Format("max_files {} reached: {} matching files left out",
                   static_cast<int64_t>(cfg.maxFiles), static_cast<int64_t>(leftOut)),
            {{"max_files", static_cast<int64_t>(cfg.maxFiles)},
             {"left_out", static_cast<int64_t>(leftOut)}});
      }
      lastLeftOut = leftOut;
    }
    for (auto& p : patterns) p.fresh = false;
  }

  // ---- a new entry set, handed over while the loop runs

  void addPattern(const std::string& p, const EntryRules& rules) {
    PatternEntry e;
    e.entry = p;
    e.rules = rules;
    patterns.push_back(std::move(e));
  }

  void attachControl() {
    if (!cfg.control) return;
    std::lock_guard lock(cfg.control->mu);
    cfg.control->wakeFd = wakeFd;
  }

  // Before the eventfd is closed: no update waits for this loop any longer.
  void detachControl() {
    if (!cfg.control) return;
    {
      std::lock_guard lock(cfg.control->mu);
      cfg.control->wakeFd = -1;
      cfg.control->ended = true;
      cfg.control->pending.reset();
    }
    cfg.control->cv.notify_all();
  }

  void takeUpdate() {
    if (!cfg.control) return;
    std::optional<FollowSet> next;
    uint64_t upTo = 0;
    {
      std::lock_guard lock(cfg.control->mu);
      if (!cfg.control->pending) return;
      next = std::move(cfg.control->pending);
      cfg.control->pending.reset();
      upTo = cfg.control->asked;
    }
    apply(std::move(*next));
    {
      std::lock_guard lock(cfg.control->mu);
      cfg.control->taken = upTo;
    }
    cfg.control->cv.notify_all();
  }

  // Entries are matched to the running ones by their text, each running entry
  // at most once (an entry listed twice keeps two).
  void apply(FollowSet next) {
    now = clockNow();
    // What the removed entries' files have given so far goes out first.
    flush();
    EntryRules rules;
    rules.startAtEnd = next.StartAtEnd;
    rules.poll = next.PollInterval;
    rules.maxLine = next.MaxLineBytes;
    rules = rules.normalized();
    cfg.exclude = std::move(next.Exclude);
    cfg.maxFiles = static_cast<size_t>(next.MaxFiles > 0 ? next.MaxFiles : kDefaultMaxFiles);

    // The running literal entries, oldest first, by text.
    std::map<std::string, std::deque<Follower*>> literalsRunning;
    for (auto& [id, fp] : followers)
      if (!fp->bound && !fp->gone) literalsRunning[fp->entry].push_back(fp.get());
    std::map<std::string, std::deque<PatternEntry>> patternsRunning;
    for (auto& p : patterns) patternsRunning[p.entry].push_back(std::move(p));
    patterns.clear();

    std::vector<std::string> addedLiterals;
    for (auto& e : next.Entries) {
      if (isPattern(e)) {
        auto it = patternsRunning.find(e);
        if (it != patternsRunning.end() && !it->second.empty()) {
          patterns.push_back(std::move(it->second.front()));
          it->second.pop_front();
        } else {
          addPattern(e, rules);
        }
        continue;
      }
      auto it = literalsRunning.find(e);
      if (it != literalsRunning.end() && !it->second.empty()) {
        it->second.pop_front();
      } else {
        addedLiterals.push_back(e);
      }
    }
    // A pattern's files are counted afresh below, against the patterns that remain.
    for (auto& p : patterns) p.files = 0;
    std::set<std::string> remaining;
    for (const auto& p : patterns) remaining.insert(p.entry);

    std::set<Identity> heldByLiterals;
    std::set<Follower*> removedLiterals;
    for (auto& [entry, fs] : literalsRunning)
      for (Follower* f : fs) removedLiterals.insert(f);
    for (auto& [id, fp] : followers) {
      Follower& f = *fp;
      if (f.gone || f.bound || removedLiterals.count(&f)) continue;
      if (f.cur) heldByLiterals.insert(f.cur->id());
      for (auto& d : f.drains) heldByLiterals.insert(d->id());
    }

    std::vector<uint64_t> leaving;
    for (auto& [id, fp] : followers) {
      Follower& f = *fp;
      bool keep = true;
      if (f.gone) {
        keep = true;  // reaped as before
      } else if (f.bound) {
        if (!remaining.count(f.entry)) {
          // Its entry is gone; a remaining pattern that matches the file keeps it.
          const PatternEntry* other = f.draining ? nullptr : matching(f.path);
          if (other) f.entry = other->entry;
          else keep = false;
        }
      } else if (removedLiterals.count(&f)) {
        keep = false;
        // The same file read by a literal that stays needs no other reader; one
        // that a remaining pattern matches goes on as that pattern's file.
        if (f.cur && !heldByLiterals.count(f.cur->id())) {
          if (const PatternEntry* other = matching(f.path); other && atItsPath(f)) {
            toPattern(f, *other);
            keep = true;
          }
        }
      }
      if (!keep) leaving.push_back(id);
    }
    // An added literal path that names a leaving entry's file takes it over.
    for (const auto& p : addedLiterals) {
      Follower& nf = addLiteral(p, rules);
      struct stat st;
      if (::stat(p.c_str(), &st) != 0) continue;
      for (uint64_t id : leaving) {
        Follower& old = *followers.at(id);
        if (old.cur && old.cur->dev == st.st_dev && old.cur->ino == st.st_ino) {
          takeOver(nf, old);
          break;
        }
      }
    }
    for (uint64_t id : leaving) {
      letGo(*followers.at(id));
      followers.erase(id);
    }
    for (auto& [id, fp] : followers) {
      if (!fp->bound || fp->gone) continue;
      for (auto& p : patterns) {
        if (p.entry == fp->entry) {
          ++p.files;
          break;
        }
      }
    }
    dirty = true;
    nextPublish = now;
    if (!patterns.empty()) rescan();
    pruneDirWatches();
  }

  // Directory watches of patterns no longer configured go, unless a literal
  // path's directory needs the same watch.
  void pruneDirWatches() {
    std::set<std::string> wanted;
    for (const auto& p : patterns) wanted.insert(p.watchedDirs.begin(), p.watchedDirs.end());
    for (auto it = watches.begin(); it != watches.end();) {
      Watch& w = it->second;
      if (!w.patternDir || wanted.count(w.dir)) {
        ++it;
        continue;
      }
      w.patternDir = false;
      w.dir.clear();
      if (!w.users.empty()) {
        ++it;
        continue;
      }
      ::inotify_rm_watch(inotifyFd, it->first);
      it = watches.erase(it);
    }
  }

  // The first remaining pattern that matches `path` and that no exclude
  // leaves out.
  const PatternEntry* matching(const std::string& path) const {
    if (excluded(path)) return nullptr;
    for (const auto& p : patterns)
      if (matchPath(p.entry, path)) return &p;
    return nullptr;
  }

  // Whether a literal's file is still the one its path names.
  static bool atItsPath(const Follower& f) {
    struct stat st;
    return f.cur && ::stat(f.path.c_str(), &st) == 0 && st.st_dev == f.cur->dev &&
           st.st_ino == f.cur->ino;
  }

  // A literal entry's file, taken over by a pattern that matches it: read on
  // from where it was, its unfinished line with it. Files rotated away from the
  // literal path are let go as the removal of the entry lets them go.
  void toPattern(Follower& f, const PatternEntry& p) {
    ++version;
    for (auto& d : f.drains) {
      releaseWatch(d->wd, f.id);
      if (cfg.book) cfg.book->Close(d->slot);
    }
    f.drains.clear();
    releaseWatch(f.dirWd, f.id);
    f.dirWd = -1;
    f.bound = true;
    f.entry = p.entry;
    f.first = false;
    f.renamedAway = f.transient = f.reopenDue = false;
    f.carry.clear();
  }

  // A literal path added while another entry that is being removed reads the
  // file it names: the new entry reads on from there.
  void takeOver(Follower& nf, Follower& old) {
    nf.first = false;
    nf.cur = std::move(old.cur);
    releaseWatch(nf.cur->wd, old.id);
    nf.cur->wd = -1;
    if (cfg.book && old.path != nf.path) cfg.book->Rename(nf.cur->slot, nf.path);
    watchSource(nf, *nf.cur);
    watchDir(nf);
    nf.lines = old.lines;
    nf.rotations = old.rotations;
    nf.lastReadUnix = old.lastReadUnix;
    succeeded(nf);
  }

  // A removed entry's follower: its files are closed as at the end of the
  // loop; what was read from them has already been handed on. Their book
  // slots are freed, so that the state file forgets them: a record left
  // behind would be a second one for the path if it is added back.
  void letGo(Follower& f) {
    ++version;
    if (f.cur) releaseWatch(f.cur->wd, f.id);
    for (auto& d : f.drains) releaseWatch(d->wd, f.id);
    if (cfg.book) {
      if (f.cur) cfg.book->Close(f.cur->slot);
      for (auto& d : f.drains) cfg.book->Close(d->slot);
    }
    releaseWatch(f.dirWd, f.id);
    f.cur.reset();
    f.drains.clear();
    f.gone = true;
  }

  // ---- the file table

  // Only when something shown has changed: an idle host costs nothing here.
  void publish() {
    nextPublish = now + kPublishEvery;
    if (version == publishedVersion && !dirty) return;
    publishedVersion = version;
    std::vector<FileStatus> files;
    uint64_t followed = 0, waiting = 0;
    auto status = [](const Follower& f, const Source* s, std::string path, std::string state) {
      FileStatus fs;
      fs.Path = std::move(path);
      fs.Pattern = f.entry;
      fs.State = std::move(state);
      if (s) {
        fs.Offset = s->offset;
        fs.Size = s->size;
      }
      fs.Lines = f.lines;
      fs.Rotations = f.rotations;
      fs.LastError = f.lastError;
      fs.LastReadUnix = f.lastReadUnix;
      return fs;
    };
    for (auto& [id, fp] : followers) {
      const Follower& f = *fp;
      if (f.gone) continue;
      if (f.cur) {
        int64_t size = std::max(f.cur->size, f.cur->offset);
        std::string name = f.draining ? currentName(f.cur->fd) : f.path;
        FileStatus fs = status(f, f.cur.get(), name.empty() ? f.path : name,
                               f.draining ? "draining" : "reading");
        fs.Size = size;
        if (!f.lastError.empty() && !f.draining) fs.State = "error";
        files.push_back(std::move(fs));
        ++followed;
      } else {
        ++waiting;
        files.push_back(status(f, nullptr, f.path, f.state == "reading" ? "waiting" : f.state));
      }
      for (const auto& d : f.drains) {
        std::string name = currentName(d->fd);
        if (name.empty()) name = f.path;
        FileStatus fs = status(f, d.get(), name, "draining");
        fs.LastError.clear();
        files.push_back(std::move(fs));
        ++followed;
      }
    }
    for (const auto& p : patterns) {
      if (p.files > 0) continue;
      ++waiting;
      FileStatus fs;
      fs.Path = p.entry;
      fs.Pattern = p.entry;
      fs.State = "waiting";
      files.push_back(std::move(fs));
    }
    cfg.table->Publish(std::move(files), followed, waiting);
    dirty = false;
  }

  void log(const std::string& msg) { Log(cfg.logf, msg); }
  void log(LogLevel level, const std::string& msg, std::initializer_list<LogField> fields) {
    Log(cfg.logf, level, msg, fields);
  }

  struct Timer {
    Clock::time_point at;
    uint64_t id;
    bool operator>(const Timer& o) const { return at > o.at; }
  };

  std::stop_token token;
  Settings cfg;
  const TailHooks& hooks;
  std::unique_ptr<char[]> buf;
  Clock::time_point now;
  Clock::time_point lastBusy;
  Clock::time_point rescanDue = Clock::time_point::max();
  Clock::time_point nextPublish;
  int inotifyFd = -1;
  int wakeFd = -1;
  uint64_t lastId = 0;
  std::map<uint64_t, std::unique_ptr<Follower>> followers;
  std::vector<PatternEntry> patterns;
  std::unordered_map<int, Watch> watches;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers;
  std::deque<uint64_t> ready;
  std::vector<std::string> batch;
  std::vector<LinePos> batchPos;  // where each line of `batch` ended
  std::vector<std::string> spare;
  struct Retired {
    int64_t offset;
    std::string head;
    Clock::time_point at;
  };
  std::map<Identity, Retired> retired;
  size_t lastLeftOut = 0;
  bool anyGone = false;  // some follower is gone and waits to be reaped
  bool dirty = true;
  uint64_t version = 0;  // raised by every change the file table shows
  uint64_t publishedVersion = ~uint64_t{0};
};

}  // namespace

std::chrono::steady_clock::time_point ManualClock::Now() const {
  return std::chrono::steady_clock::now() + nanoseconds(ahead.load(std::memory_order_acquire));
}

void ManualClock::Advance(nanoseconds by) {
  ahead.fetch_add(by.count(), std::memory_order_acq_rel);
  std::lock_guard lock(mu);
  for (int fd : wakeFds) {
    uint64_t one = 1;
    ssize_t r = ::write(fd, &one, sizeof one);
    (void)r;
  }
}

void ManualClock::Attach(int fd) {
  std::lock_guard lock(mu);
  wakeFds.push_back(fd);
}

void ManualClock::Detach(int fd) {
  std::lock_guard lock(mu);
  wakeFds.erase(std::remove(wakeFds.begin(), wakeFds.end(), fd), wakeFds.end());
}

FollowControl::FollowControl() : shared(std::make_shared<Shared>()) {}

bool FollowControl::Update(FollowSet next, std::stop_token token) {
  Shared& s = *shared;
  std::unique_lock lock(s.mu);
  if (s.ended) return false;
  s.pending = std::move(next);
  const uint64_t mine = ++s.asked;
  if (s.wakeFd >= 0) {
    uint64_t one = 1;
    ssize_t r = ::write(s.wakeFd, &one, sizeof one);
    (void)r;
  }
  s.cv.wait(lock, token, [&] { return s.ended || s.taken >= mine; });
  return s.taken >= mine;
}

std::vector<FileStatus> FileTable::Files() const {
  std::lock_guard lock(mu);
  return files;
}

uint64_t FileTable::Followed() const {
  std::lock_guard lock(mu);
  return followed;
}

uint64_t FileTable::Waiting() const {
  std::lock_guard lock(mu);
  return waiting;
}

void FileTable::Publish(std::vector<FileStatus> fs, uint64_t r, uint64_t w) {
  std::sort(fs.begin(), fs.end(), [](const FileStatus& a, const FileStatus& b) {
    return std::lexicographical_compare(
        a.Path.begin(), a.Path.end(), b.Path.begin(), b.Path.end(), [](char x, char y) {
          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
  });
  std::lock_guard lock(mu);
  files = std::move(fs);
  followed = r;
  waiting = w;
}

void TailFile(std::stop_token token, TailOptions options) {
  TailFile(std::move(token), std::move(options), TailHooks{});
}

void TailFile(std::stop_token token, TailOptions options, const TailHooks& hooks) {
  Settings s;
  s.literals.push_back(std::move(options.Path));
  s.rules.startAtEnd = options.StartAtEnd;
  s.rules.poll = options.PollInterval;
  s.rules.maxLine = options.MaxLineBytes;
  s.emit = std::move(options.Emit);
  s.logf = std::move(options.Logf);
  s.onRotate = std::move(options.OnRotateEvent);
  Loop loop(std::move(token), std::move(s), hooks);
  loop.Run();
}

void FollowFiles(std::stop_token token, FollowOptions options) {
  static const TailHooks kNoHooks;
  FollowFiles(std::move(token), std::move(options), kNoHooks);
}

void FollowFiles(std::stop_token token, FollowOptions options, const TailHooks& hooks) {
  Settings s;
  for (auto& e : options.Entries) {
    if (isPattern(e)) s.patterns.push_back(std::move(e));
    else s.literals.push_back(std::move(e));
  }
  s.exclude = std::move(options.Exclude);
  s.maxFiles = static_cast<size_t>(options.MaxFiles > 0 ? options.MaxFiles : kDefaultMaxFiles);
  s.rules.startAtEnd = options.StartAtEnd;
  s.rules.poll = options.PollInterval;
  s.rules.maxLine = options.MaxLineBytes;
  s.emitBatch = std::move(options.EmitBatch);
  s.book = options.Book;
  s.logf = std::move(options.Logf);
  s.onRotate = std::move(options.OnRotateEvent);
  s.table = std::move(options.Table);
  if (options.Control) s.control = options.Control->shared;
  s.clock = std::move(options.Clock);
  s.coalesce = true;
  Loop loop(std::move(token), std::move(s), hooks);
  loop.Run();
}

bool isPattern(std::string_view entry) { return hasWildcard(entry); }

bool matchPath(std::string_view pattern, std::string_view path) {
  return matchElems(splitPath(pattern), 0, splitPath(path), 0);
}

void trimNewline(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

}  // namespace quellan
