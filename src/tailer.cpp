// The file tailer: reads a growing file line by line, polls at end of file, and
// reopens the path when the file has been truncated or replaced.
#include "tailer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "oswrap.h"

namespace quellan {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr size_t kBufSize = 65536;
constexpr nanoseconds kDefaultPoll = milliseconds(250);
constexpr int64_t kDefaultMaxLine = 1 << 20;
constexpr nanoseconds kRotateWait = milliseconds(50);
constexpr nanoseconds kBusyWait = milliseconds(1);
constexpr const char* kOversized = "[collector] dropped oversized partial line";

std::string errnoText(int e) { return std::generic_category().message(e); }

enum class ReadResult { kLine, kEof, kError };

// A 64 KiB buffered reader over one descriptor. ReadLine gathers a line of any
// length across refills; at end of file it hands back the bytes read so far and
// the next call tries the descriptor again, so a growing file can be followed.
class LineReader {
 public:
  LineReader() : buf(new char[kBufSize]) {}

  void Reset(int newFd) {
    fd = newFd;
    pos = end = 0;
  }

  // Appends to `out` the bytes up to and including the next line feed, or up to
  // end of file. `n` is the number of bytes appended; `err` is set on kError.
  ReadResult ReadLine(std::string& out, size_t& n, int& err) {
    n = 0;
    for (;;) {
      if (pos < end) {
        const char* p = buf.get() + pos;
        size_t avail = end - pos;
        if (const void* nl = std::memchr(p, '\n', avail)) {
          size_t k = static_cast<const char*>(nl) - p + 1;
          out.append(p, k);
          pos += k;
          n += k;
          return ReadResult::kLine;
        }
        out.append(p, avail);
        n += avail;
        pos = end;
      }
      ssize_t r = ::read(fd, buf.get(), kBufSize);
      if (r > 0) {
        pos = 0;
        end = static_cast<size_t>(r);
        continue;
      }
      if (r == 0) return ReadResult::kEof;
      if (errno == EINTR) continue;
      err = errno;
      return ReadResult::kError;
    }
  }

 private:
  std::unique_ptr<char[]> buf;
  int fd = -1;
  size_t pos = 0;
  size_t end = 0;
};

class Tailer {
 public:
  Tailer(std::stop_token t, TailOptions o, const TailHooks& h)
      : token(std::move(t)), opts(std::move(o)), hooks(h) {
    poll = opts.PollInterval > nanoseconds::zero() ? opts.PollInterval : kDefaultPoll;
    maxLine = opts.MaxLineBytes > 0 ? opts.MaxLineBytes : kDefaultMaxLine;
    std::filesystem::path dir = std::filesystem::path(opts.Path).parent_path();
    dirPath = dir.empty() ? "." : dir.string();
  }

  ~Tailer() {
    closeFile();
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  Tailer(const Tailer&) = delete;
  Tailer& operator=(const Tailer&) = delete;

  void Run() {
    setUpNotify();
    // Wakes the end-of-file wait at once on cancellation. Declared after the
    // descriptors exist and destroyed before they are closed.
    std::stop_callback onStop(token, [this] {
      if (wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t r = ::write(wakeFd, &one, sizeof one);
        (void)r;
      }
    });

    // Opening phase.
    for (;;) {
      if (token.stop_requested()) return;
      Status s = open(opts.StartAtEnd, false);
      if (s.ok()) break;
      if (!s.IsNotFound()) log(Format("open {}: {}", opts.Path, s));
      sleepCtx(token, poll);
    }

    // Reading phase.
    nanoseconds eofWait = poll;
    bool gotData = false;
    for (;;) {
      if (token.stop_requested()) return;
      if (fd < 0) {
        sleepCtx(token, poll);
        reopen(false);
        noteReplacement();
        continue;
      }
      size_t before = partial.size();
      size_t n = 0;
      int err = 0;
      ReadResult r = reader.ReadLine(partial, n, err);
      if (r == ReadResult::kLine) {
        offset += static_cast<int64_t>(n);
        gotData = true;
        emitPartial();
        continue;
      }
      if (r == ReadResult::kError) {
        partial.resize(before);
        log(Format("read error {}: {}", opts.Path, errnoText(err)));
        sleepCtx(token, poll);
        reopen(true);
        continue;
      }

      // End of file before a line feed.
      offset += static_cast<int64_t>(n);
      if (n > 0) gotData = true;
      checkOversized();

      if (hooks.AtEndOfFile) hooks.AtEndOfFile();
      struct stat st;
      bool statOK = ::stat(opts.Path.c_str(), &st) == 0;
      // Nothing at the path, as opposed to a dangling link: renamed or deleted.
      // A regular file found there by now is the one created since.
      struct stat lst;
      const bool pathMissing = !statOK && errno == ENOENT &&
                               !(::lstat(opts.Path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode));
      if (hooks.OnSizeCheck) hooks.OnSizeCheck(statOK);
      if (!statOK) {
        sleepCtx(token, poll);
        // The path may be gone for good or name another file by now; either
        // way, what reached the open file meanwhile is read before it is closed.
        drainOld();
        // The path was missing while the file is still linked somewhere: it
        // was renamed away, not deleted. A rotation by rename and create, seen
        // between the two steps, is still a rotation once a new file takes the path.
        struct stat old;
        if (pathMissing && fd >= 0 && haveIdentity && ::fstat(fd, &old) == 0 && old.st_nlink > 0) {
          renamedAway = true;
          renamedDev = dev;
          renamedIno = ino;
        }
        reopen(true);
        noteReplacement();
        continue;
      }
      // A file renamed away and replaced at the path may already have grown past
      // `offset`, so the size alone cannot be trusted to notice it.
      bool replaced = haveIdentity && (st.st_dev != dev || st.st_ino != ino);
      if (st.st_size < offset) {
        int64_t oldOffset = offset;
        if (replaced) drainOld();
        rotated();
        log(Format("rotate/truncate detected: {} (size {} < offset {}), reopening", opts.Path,
                   static_cast<int64_t>(st.st_size), oldOffset));
        reopen(false);
        sleepCtx(token, kRotateWait);
        continue;
      }
      if (replaced) {
        drainOld();
        rotated();
        log(Format("rotate/truncate detected: {} (file replaced), reopening", opts.Path));
        reopen(false);
        sleepCtx(token, kRotateWait);
        continue;
      }

      // Read again 1 ms after a poll that found data, backing off to PollInterval
      // while the file stays idle; a change notification cuts any wait short.
      eofWait = gotData ? std::min(kBusyWait, poll) : std::min(eofWait * 2, poll);
      gotData = false;
      waitEof(eofWait);
    }
  }

 private:
  void log(const std::string& msg) { Log(opts.Logf, msg); }

  void rotated() {
    if (opts.OnRotateEvent) opts.OnRotateEvent();
  }

  // After a reopen: a file renamed away has been replaced by another at the path.
  void noteReplacement() {
    if (!renamedAway || fd < 0) return;
    renamedAway = false;
    if (haveIdentity && dev == renamedDev && ino == renamedIno) return;  // the same file came back
    rotated();
    log(Format("rotate/truncate detected: {} (file replaced), reopening", opts.Path));
  }

  void emitPartial() {
    trimNewline(partial);
    if (opts.Emit) opts.Emit(std::move(partial));
    partial.clear();  // a moved-from string is valid but unspecified
  }

  void checkOversized() {
    if (static_cast<int64_t>(partial.size()) <= maxLine) return;
    partial = std::string();  // give the memory back as well
    if (opts.Emit) opts.Emit(std::string(kOversized));
  }

  // The path no longer names the open file. Lines written to it after our last
  // read, before it was renamed away or deleted, are still in it: read them first.
  void drainOld() {
    while (!token.stop_requested()) {
      size_t before = partial.size();
      size_t n = 0;
      int err = 0;
      ReadResult r = reader.ReadLine(partial, n, err);
      if (r == ReadResult::kLine) {
        offset += static_cast<int64_t>(n);
        emitPartial();
        continue;
      }
      if (r == ReadResult::kEof) {
        offset += static_cast<int64_t>(n);
        checkOversized();
      } else {
        partial.resize(before);
        log(Format("read error {}: {}", opts.Path, errnoText(err)));
      }
      return;
    }
  }

  void reopen(bool resume) {
    Status s = open(false, resume);
    if (!s.ok() && !s.IsNotFound()) log(Format("open {}: {}", opts.Path, s));
  }

  // Opens the path. With `resume`, a reopen that finds the very file still held
  // open (same device and inode, at least `offset` bytes long) continues at
  // `offset`, so a transient failure does not emit the file a second time. The
  // old descriptor is closed only after the new one is open, so its inode cannot
  // have been reused by the file now at the path.
  Status open(bool seekEnd, bool resume) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, beyond the
    // reach of the stop token. It changes nothing for regular files.
    int nfd = ::open(opts.Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (nfd < 0) {
      int e = errno;
      closeFile();
      return e == ENOENT ? Status::NotFound(errnoText(e)) : Status::Error(errnoText(e));
    }
    struct stat st;
    bool known = ::fstat(nfd, &st) == 0;
    // A FIFO or a device has no size to follow, may block every read and may
    // never end a line (/dev/zero): it is not a log file.
    if (known && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
      ::close(nfd);
      closeFile();
      return Status::Error("not a regular file");
    }
    bool same = resume && fd >= 0 && haveIdentity && known && st.st_dev == dev &&
                st.st_ino == ino && st.st_size >= offset;
    closeFile();
    fd = nfd;
    haveIdentity = known;
    if (known) {
      dev = st.st_dev;
      ino = st.st_ino;
    }
    if (same && ::lseek(fd, offset, SEEK_SET) == offset) {
      // continue where the last read ended
    } else if (seekEnd) {
      off_t end = ::lseek(fd, 0, SEEK_END);
      if (end >= 0) {
        offset = end;
      } else {
        ::lseek(fd, 0, SEEK_SET);
      }
    } else {
      ::lseek(fd, 0, SEEK_SET);
      offset = 0;
    }
    reader.Reset(fd);
    watchFile();
    return Status();
  }

  void closeFile() {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    haveIdentity = false;
  }

  // Change notification is an optimisation only: any failure here leaves the
  // tailer on the adaptive wait, without a word.
  void setUpNotify() {
    if (hooks.DisableNotify) return;
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) return;
    inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }

  void watchFile() {
    if (inotifyFd < 0) return;
    // Re-added at every open: the directory may have been missing, removed or
    // replaced; an existing watch on the same directory is simply kept.
    dirWd = ::inotify_add_watch(inotifyFd, dirPath.c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR);
    // Watch the open file itself, which the path may no longer name.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int wd = ::inotify_add_watch(inotifyFd, self.c_str(), IN_MODIFY);
    if (wd < 0) wd = ::inotify_add_watch(inotifyFd, opts.Path.c_str(), IN_MODIFY);
    if (fileWd >= 0 && fileWd != wd && fileWd != dirWd) ::inotify_rm_watch(inotifyFd, fileWd);
    fileWd = wd;
  }

  // Waits at end of file for `d`, a change notification or cancellation.
  void waitEof(nanoseconds d) {
    if (inotifyFd < 0 || wakeFd < 0) {
      sleepCtx(token, d);
      return;
    }
    struct pollfd fds[2] = {{wakeFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>((d - secs).count());
    int r = ::ppoll(fds, 2, &ts, nullptr);
    if (r > 0 && (fds[1].revents & POLLIN)) drainNotify();
  }

  void drainNotify() {
    alignas(struct inotify_event) char ev[4096];
    for (;;) {
      ssize_t r = ::read(inotifyFd, ev, sizeof ev);
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      return;
    }
  }

  std::stop_token token;
  TailOptions opts;
  const TailHooks& hooks;
  nanoseconds poll;
  int64_t maxLine;
  std::string dirPath;

  int fd = -1;
  bool haveIdentity = false;
  dev_t dev = 0;
  ino_t ino = 0;
  // The file last read was renamed away; set until a reopen finds a file at the path.
  bool renamedAway = false;
  dev_t renamedDev = 0;
  ino_t renamedIno = 0;
  LineReader reader;
  int64_t offset = 0;
  std::string partial;

  int wakeFd = -1;
  int inotifyFd = -1;
  int dirWd = -1;
  int fileWd = -1;
};

}  // namespace

void TailFile(std::stop_token token, TailOptions options) {
  TailFile(std::move(token), std::move(options), TailHooks{});
}

void TailFile(std::stop_token token, TailOptions options, const TailHooks& hooks) {
  Tailer t(std::move(token), std::move(options), hooks);
  t.Run();
}

void trimNewline(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

}  // namespace quellan
