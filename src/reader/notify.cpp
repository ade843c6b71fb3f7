// Change notification: one inotify instance for every followed file and
// directory, each event turned into a wake-up of the followers it concerns.
#include "reader/loop.h"

#include <limits.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quellan::reading {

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
  return std::min(coalescing() ? kBusyWaitNotify : kBusyWaitPolling, f.rules.poll);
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

void Loop::releaseWatch(int wd, uint64_t user) {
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

void Loop::watchSource(Follower& f, Source& s) {
  if (inotifyFd < 0) return;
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
  int wd = addWatch(f.dirPath, kDirMask, f.id, false);
  if (f.dirWd >= 0 && f.dirWd != wd) releaseWatch(f.dirWd, f.id);
  f.dirWd = wd;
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

}  // namespace quellan::reading
