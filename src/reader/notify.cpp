// Change notification: one inotify instance for every followed file and
// directory, each event turned into a wake-up of the followers it concerns.
#include "reader/loop.h"

#include <limits.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quellan::reading {

namespace {

// File systems on which every change to a file, by any process on the host,
// reaches inotify. Network file systems (changes made on other hosts), FUSE and
// the like are followed by polling at PollInterval.
bool notifiedType(const struct statfs& fs) {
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

// procfs and sysfs, whose files are polled by nature: not worth a note.
bool pseudoFileSystem(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  const auto t = static_cast<unsigned long>(fs.f_type);
  return t == 0x9FA0 || t == 0x62656572;
}

}  // namespace

bool localFileSystem(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && notifiedType(fs);
}

std::optional<bool> localFileSystem(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return std::nullopt;
  return notifiedType(fs);
}

void Loop::setUpNotify() {
  wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (cfg.Hooks.DisableNotify) return;
  inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd < 0) {
    log(Format("change notification unavailable ({}); following by polling alone",
               errnoText(errno)));
  }
}

nanoseconds Loop::busyWait(const Follower& f) const {
  return std::min(coalescing() && !f.fast ? kBusyWaitNotify : kBusyWaitPolling, f.rules.poll);
}

void Loop::notify(Follower& f) {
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

int Loop::addWatch(const std::string& p, uint32_t mask, uint64_t user, bool patternDir) {
  if (inotifyFd < 0) return -1;
  int wd = ::inotify_add_watch(inotifyFd, p.c_str(), mask);
  if (wd < 0) {
    // A path that is not there (yet) is polled as usual; anything else means
    // this path goes without notification for now.
    if (errno != ENOENT && errno != ENOTDIR) unwatchable(p, errno);
    return -1;
  }
  Watch& w = watches[wd];
  if (patternDir) {
    w.patternDir = true;
    w.dir = p;
  } else if (std::find(w.users.begin(), w.users.end(), user) == w.users.end()) {
    w.users.push_back(user);
  }
  return wd;
}

void Loop::unwatchable(const std::string& path, int err) {
  if (saidUnwatchable) return;
  saidUnwatchable = true;
  if (err == ENOSPC) {
    log(Format("inotify watch limit reached (fs.inotify.max_user_watches) at {}; files and "
               "directories beyond it are followed by polling",
               path));
  } else {
    log(Format("cannot watch {} ({}); it and any other such path are followed by polling", path,
               errnoText(err)));
  }
}

void Loop::unnotified(const std::string& path) {
  if (saidUnnotified) return;
  saidUnnotified = true;
  log(Format("{} is on a file system that does not report every change; files there are "
             "followed by polling",
             path));
}

void Loop::releaseWatch(int wd, uint64_t user) {
  if (wd < 0) return;
  auto it = watches.find(wd);
  if (it == watches.end()) return;
  auto& u = it->second.users;
  u.erase(std::remove(u.begin(), u.end(), user), u.end());
  if (u.empty() && !it->second.patternDir && !awaited.count(wd)) {
    ::inotify_rm_watch(inotifyFd, wd);
    watches.erase(it);
  }
}

void Loop::watchSource(Follower& f, Source& s) {
  if (inotifyFd < 0) return;
  if (!s.localFS && !pseudoFileSystem(s.fd)) unnotified(f.path);
  // The open file itself, which the path may no longer name.
  int wd = addWatch("/proc/self/fd/" + std::to_string(s.fd), kFileMask, f.id, false);
  if (wd < 0 && !f.bound) wd = addWatch(f.path, kFileMask, f.id, false);
  if (s.wd >= 0 && s.wd != wd) releaseWatch(s.wd, f.id);
  s.wd = wd;
}

void Loop::watchDir(Follower& f) {
  if (inotifyFd < 0 || f.bound) return;
  // Re-added at every open: the directory may have been missing, removed or
  // replaced; an existing watch on the same directory is simply kept.
  std::string dir = f.dirPath;
  std::string name = f.path.substr(f.path.rfind('/') + 1);
  int wd = addWatch(dir, kDirMask, f.id, false);
  // A directory not there (yet): the nearest one above it that is tells when
  // the next one down comes. Going up ends at the root or at anything but a
  // missing directory.
  struct stat st;
  while (wd < 0 && dir.size() > 1 && dir[0] == '/' && ::stat(dir.c_str(), &st) != 0 &&
         errno == ENOENT) {
    std::tie(dir, name) = splitLast(dir);
    wd = addWatch(dir, kDirMask, f.id, false);
  }
  if (f.dirWd >= 0 && f.dirWd != wd) releaseWatch(f.dirWd, f.id);
  f.dirWd = wd;
  if (wd < 0 || dir == f.dirPath) {
    f.standIn.reset();
    return;
  }
  f.standIn = std::make_unique<Follower::StandIn>(Follower::StandIn{dir, name});
  // The next one down came between its look and the watch: looked at again.
  if (::stat(joinPath(dir, name).c_str(), &st) == 0) enqueue(f);
}

void Loop::forgetWatch(int wd) {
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
  awaited.erase(wd);
  watches.erase(it);
}

void Loop::readEvents() {
  alignas(struct inotify_event) char ev[16384];
  for (;;) {
    ssize_t r = ::read(inotifyFd, ev, sizeof ev);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    // Room for another event was left: the queue was empty, and asking
    // again would only return EAGAIN.
    const bool drained = static_cast<size_t>(r) + sizeof(struct inotify_event) + NAME_MAX + 1 <=
                         sizeof ev;
    for (char* p = ev; p < ev + r;) {
      auto* e = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) {
        for (auto& [id, f] : followers) enqueue(*f);
        rescanDue = now;
        continue;
      }
      if (e->mask & cfg.Hooks.LoseEvents) continue;
      auto it = watches.find(e->wd);
      if (it == watches.end()) continue;
      const auto aw = awaited.find(e->wd);
      const bool forPatterns = it->second.patternDir || aw != awaited.end();
      if (e->mask & IN_IGNORED) {
        if (forPatterns) rescanDue = std::min(rescanDue, now + kRescanSoon);
        forgetWatch(e->wd);
        continue;
      }
      if (e->mask & (IN_MOVE_SELF | IN_DELETE_SELF)) {
        // The directory left its path: whatever the path names next is found
        // by the followers' polls and the rescan, which watch it anew.
        const std::vector<uint64_t> users = it->second.users;
        if (forPatterns) rescanDue = std::min(rescanDue, now + kRescanSoon);
        ::inotify_rm_watch(inotifyFd, e->wd);
        forgetWatch(e->wd);
        for (uint64_t u : users) {
          auto fi = followers.find(u);
          if (fi != followers.end()) enqueue(*fi->second);
        }
        continue;
      }
      if (it->second.patternDir &&
          (e->mask & (IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE))) {
        rescanDue = std::min(rescanDue, now + kRescanSoon);
      }
      if (aw != awaited.end() && e->len > 0 && (e->mask & (IN_CREATE | IN_MOVED_TO)) &&
          aw->second.count(e->name)) {
        rescanDue = std::min(rescanDue, now + kRescanSoon);
      }
      // Only a match the scan could not read is worth a scan when its mode or
      // owner changes; the files read are not affected by it.
      if (it->second.patternDir && (e->mask & IN_ATTRIB) && e->len > 0 &&
          unread.count(joinPath(it->second.dir, e->name))) {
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
          std::string_view want = e->wd == f.dirWd && f.standIn
                                      ? std::string_view(f.standIn->name)
                                      : std::string_view(f.path).substr(f.path.rfind('/') + 1);
          if (name != want) continue;
        }
        notify(f);
      }
    }
    if (drained) return;
  }
}

}  // namespace quellan::reading
