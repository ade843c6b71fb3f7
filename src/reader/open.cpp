// Opening and letting go of one file, its place in the book of positions,
// and the files rotated away from a path that are read on for a while.
#include "reader/loop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "reader/state.h"

namespace quellan::reading {

// The name an open file has now, as the kernel knows it; empty when unknown.
std::string currentName(int fd) {
  char target[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Opens `p` read-only. A FIFO would otherwise wait for a writer (O_NONBLOCK);
// anything but a regular file is refused.
Status Loop::openSource(const std::string& p, bool seekEnd, std::unique_ptr<Source>& out) {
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

void Loop::fail(Follower& f, const std::string& msg, bool refused, std::string_view error) {
  ++version;
  f.lastError = msg;
  f.state = refused ? "refused" : "error";
  if (msg == f.lastFailure) return;
  f.lastFailure = msg;
  log(LogLevel::kWarn, msg, {{"path", f.path}, {"error", error}, {"state", f.state}});
}

void Loop::succeeded(Follower& f) {
  ++version;
  f.lastFailure.clear();
  f.lastError.clear();
  f.state = "reading";
}

void Loop::rotated(Follower& f) {
  ++version;
  ++f.rotations;
  if (cfg.OnRotateEvent) cfg.OnRotateEvent();
  if (cfg.OnSourceRotate) cfg.OnSourceRotate(f.source);
}

void Loop::take(Follower& f, std::unique_ptr<Source> s) {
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
void Loop::track(const std::string& path, Source& s) {
  if (!cfg.Book) return;
  int64_t at = s.offset;
  s.slot = cfg.Book->Open(path, s.fd, s.dev, s.ino, s.size, at, s.continued);
  s.headLen = std::min(std::max(s.size, at), kFingerprintBytes);
  if (at != s.offset && ::lseek(s.fd, at, SEEK_SET) == at) s.offset = at;
}

// While the book's fingerprint of a file is shorter than it can be, a longer
// one is taken as the file grows.
void Loop::growHead(Source& s) {
  if (s.lead.Length < kLeadBytes && s.offset >= kLeadBytes)
    s.lead = fingerprintOf(s.fd, kLeadBytes);
  if (s.head.Length < kFingerprintBytes && s.offset >= kFingerprintBytes)
    s.head = fingerprintOf(s.fd, kFingerprintBytes);
  if (!cfg.Book || s.headLen >= kFingerprintBytes || s.offset <= s.headLen) return;
  cfg.Book->Grow(s.slot, s.fd, s.offset);
  s.headLen = std::min(s.offset, kFingerprintBytes);
}

void Loop::restartAt0(Source& s) {
  // A copy made just before the truncation (copytruncate) carries these first
  // bytes; found later, it continues where this file was read to.
  // A copy already waiting on this file (settleCopy) knows it by identity,
  // whatever its length.
  if (s.offset > 0) {
    if (truncatedHeads.size() >= kMaxTruncated) truncatedHeads.pop_front();
    truncatedHeads.push_back(Truncated{s.head, s.offset, now, s.id()});
  }
  s.head = Fingerprint{};
  s.lead = Fingerprint{};
  ::lseek(s.fd, 0, SEEK_SET);
  s.offset = 0;
  s.skipping = false;
  s.headLen = 0;
  if (cfg.Book) cfg.Book->Restart(s.slot, 0);
}

// Lets go of a file. Bytes still held complete the path's next line.
void Loop::closeSource(Follower& f, std::unique_ptr<Source> s) {
  ++version;
  if (cfg.Book) cfg.Book->Close(s->slot);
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
void Loop::retire(Follower& f, std::unique_ptr<Source> s) {
  readToEnd(f, *s);
  struct stat st;
  if (::fstat(s->fd, &st) == 0 && st.st_nlink > 0) {
    s->lastGrowth = now;
    // Recorded under the name it has now, where a restart may find it.
    if (cfg.Book) {
      std::string name = currentName(s->fd);
      if (!name.empty()) cfg.Book->Rename(s->slot, name);
    }
    f.drains.push_back(std::move(s));
  } else {
    closeSource(f, std::move(s));
  }
}

// Reads the rotated-away files; true when one has more than the slice held.
bool Loop::readDrains(Follower& f, size_t& budget) {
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
      remember(*s);
      f.drains.erase(f.drains.begin() + static_cast<std::ptrdiff_t>(i));
      closeSource(f, std::move(s));
      continue;
    }
    ++i;
  }
  return false;
}

nanoseconds Loop::adaptive(Follower& f) {
  // Lines over time since its last wait. A look that found nothing new soon
  // after (a notification of a write already read) tells nothing yet.
  const uint64_t gave = f.lines - f.linesAtWait;
  const nanoseconds took = now - f.waitedAt;
  if (gave > 0 || took >= kBusyWaitNotify) {
    f.fast = static_cast<double>(gave) * 1e9 >=
             static_cast<double>(kFastLinesPerSecond) * static_cast<double>(took.count());
    f.fast = f.fast && gave > 0;
    f.linesAtWait = f.lines;
    f.waitedAt = now;
  }
  if (f.fast) lastFast = now;
  if (coalescing() && watched(f)) {
    // Every write, truncation and rename reaches the loop as a notification,
    // which reads at once (or with the coalescing delay); the safety sweep
    // stays the ground truth.
    f.gotData = false;
    f.eofWait = cfg.Hooks.WatchedSweep > nanoseconds::zero()
                    ? std::max(f.rules.poll, cfg.Hooks.WatchedSweep)
                    : kUntilNotified;
    if (!f.drains.empty() || f.draining) f.eofWait = std::min(f.eofWait, kReadOn);
    return f.eofWait;
  }
  // From kUntilNotified too, when a file's watch was lost.
  f.eofWait = f.gotData ? busyWait(f) : std::min(std::min(f.eofWait, f.rules.poll) * 2, f.rules.poll);
  f.gotData = false;
  if (!f.drains.empty() || f.draining) f.eofWait = std::min(f.eofWait, kReadOn);
  return f.eofWait;
}

// Whether change notification covers everything that can happen to the
// follower's file: its own watch on a local file system, and for a literal
// path the watch on its directory. Network and FUSE file systems do not
// report changes made elsewhere.
bool Loop::watched(const Follower& f) const {
  if (!f.cur || f.cur->wd < 0 || !f.cur->localFS) return false;
  for (const auto& d : f.drains)
    if (d->wd < 0 || !d->localFS) return false;
  return f.bound || (f.dirWd >= 0 && !f.standIn);
}

// A size of 0 below the offset, while the file still returns data from its
// start: a file without a size (procfs, some FUSE file systems).
bool Loop::looksSizeless(const Source& s) {
  char c;
  if (::pread(s.fd, &c, 1, 0) != 1) return false;
  struct stat st;
  return ::fstat(s.fd, &st) == 0 && st.st_size == 0;
}

}  // namespace quellan::reading
