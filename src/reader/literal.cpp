// One literal path: its file opened when it appears, and rotation,
// truncation, deletion and read errors told by size and identity at end of file.
#include "reader/loop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace quellan::reading {

Follower& Loop::addLiteral(const std::string& p, const EntryRules& rules) {
  auto f = std::make_unique<Follower>();
  f->id = ++lastId;
  f->path = p;
  f->entry = p;
  f->source = sourceOf(p);
  f->rules = rules;
  std::filesystem::path dir = std::filesystem::path(p).parent_path();
  f->dirPath = dir.empty() ? "." : dir.string();
  f->eofWait = rules.poll;
  Follower& ref = *f;
  followers.emplace(f->id, std::move(f));
  enqueue(ref);
  return ref;
}

// Whether a file coming to the path, which is not there, is told by an event
// of the watched directory (the path's own, or while that is not there the
// nearest one above): a directory on a local file system, named without a
// symbolic link (a link on the way may be pointed elsewhere, which no event of
// the old directory tells), and nothing at the entry there that leads to the
// path (a dangling link may be made good in another directory). A path first
// taken from its end is looked at on the clock, as notify() leaves it.
bool Loop::arrivalNotified(const Follower& f) const {
  if (f.dirWd < 0 || f.bound || (f.first && f.rules.startAtEnd)) return false;
  const std::string& dir = f.standIn ? f.standIn->dir : f.dirPath;
  const std::string next = f.standIn ? joinPath(dir, f.standIn->name) : f.path;
  struct stat st;
  if (::lstat(next.c_str(), &st) == 0 || errno != ENOENT) return false;
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) return false;
  const bool direct = dir == real;
  std::free(real);
  return direct && localFileSystem(dir).value_or(false);
}

nanoseconds Loop::stepLiteral(Follower& f) {
  size_t budget = kSliceBytes;
  // Rotated-away files first: their lines were written before the new file's.
  if (readDrains(f, budget)) return nanoseconds::zero();

  // Also after its directory's watch was lost (the directory renamed away
  // and back, or replaced), and while a directory above stands in for it.
  if (f.dirWd < 0 || f.standIn) watchDir(f);
  if (!f.cur) {
    std::unique_ptr<Source> s;
    Status st = openSource(f.path, f.first && f.rules.startAtEnd, s);
    if (cfg.Hooks.OnOpen) cfg.Hooks.OnOpen(st.ok());
    if (!st.ok()) {
      if (st.IsNotFound()) {
        f.state = "waiting";
        // Its directory's events say when a file comes to the path, so the
        // looks back off to one a safety interval, which stands in for a
        // lost event.
        if (f.drains.empty() && arrivalNotified(f)) {
          f.absentWait = f.absentWait > nanoseconds::zero()
                             ? std::min(2 * f.absentWait, kSafetySweep)
                             : f.rules.poll;
          return f.absentWait;
        }
        f.absentWait = nanoseconds::zero();
      } else {
        fail(f, Format("open {}: {}", f.path, st), st.message() == kNotRegular, st.message());
      }
      return f.drains.empty() ? f.rules.poll : std::min(f.rules.poll, adaptive(f));
    }
    f.first = false;
    f.absentWait = nanoseconds::zero();
    f.lastOpenFailure.clear();
    succeeded(f);
    if (!adoptFromPattern(f, s)) take(f, std::move(s));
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
  if (cfg.Hooks.AtEndOfFile) cfg.Hooks.AtEndOfFile();
  struct stat st;
  bool ok = ::stat(f.path.c_str(), &st) == 0;
  int e = ok ? 0 : errno;
  if (cfg.Hooks.OnSizeCheck) cfg.Hooks.OnSizeCheck(ok);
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
  if (st.st_dev != cur.dev || st.st_ino != cur.ino) {
    // A file renamed away and replaced at the path may already have grown past
    // `offset`, so the size alone cannot be trusted to notice it.
    const int64_t oldOffset = cur.offset;
    const bool silent = f.transient && !f.renamedAway;
    std::unique_ptr<Source> next;
    Status os = openSource(f.path, false, next);
    if (!os.ok()) {
      if (!os.IsNotFound()) failOpen(f, os);
      // What was read came from the file that left: it must not count as the
      // path's recovery on the next turn, which would log the failure again
      // at every poll.
      f.gotData = false;
      return f.rules.poll;  // the old file stays until another can be opened
    }
    f.lastOpenFailure.clear();
    f.renamedAway = f.transient = false;
    retire(f, std::move(f.cur));
    if (!adoptFromPattern(f, next)) take(f, std::move(next));
    watchDir(f);
    if (!silent) {
      rotated(f);
      if (f.cur->size < oldOffset) {
        log(LogLevel::kInfo,
        Format("rotate/truncate detected: {} (size {} < offset {}), reopening", f.path, f.cur->size,
               oldOffset),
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
  cur.size = st.st_size;
  if (truncated(f, cur, st.st_size)) return kRotateWait;
  return adaptive(f);
}

// The path's file holds fewer bytes than were read from it: truncated in
// place, read again from its start. A size of 0 while reads still return
// data is a file without a size, followed without this test from then on.
bool Loop::truncated(Follower& f, Source& cur, int64_t size) {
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

// The file that took the path cannot be opened while the one held is still
// read: a failure logged once, however often reading the held file makes the
// path's state "reading" again in between.
void Loop::failOpen(Follower& f, const Status& st) {
  std::string msg = Format("open {}: {}", f.path, st);
  const bool news = msg != f.lastOpenFailure;
  f.lastOpenFailure = msg;
  if (!news) f.lastFailure = msg;
  fail(f, msg, st.message() == kNotRegular, st.message());
}

// A file that a pattern found first and that this literal path names now:
// one file, read on by the literal path from where the pattern's follower
// was, its book slot and unfinished line with it. True when `s` was such a
// file; `s` is then closed, the pattern's follower gone.
bool Loop::adoptFromPattern(Follower& f, std::unique_ptr<Source>& s) {
  for (auto& [id, fp] : followers) {
    Follower& b = *fp;
    if (!b.bound || b.gone || !b.cur || b.cur->id() != s->id()) continue;
    s.reset();
    std::unique_ptr<Source> held = std::move(b.cur);
    releaseWatch(held->wd, b.id);
    held->wd = -1;
    if (cfg.Book && b.path != f.path) cfg.Book->Rename(held->slot, f.path);
    if (!f.carry.empty()) {
      held->partial = std::move(f.carry) + held->partial;
      f.carry.clear();
    }
    f.cur = std::move(held);
    watchSource(f, *f.cur);
    f.lines += b.lines;
    f.rotations += b.rotations;
    f.lastReadUnix = std::max(f.lastReadUnix, b.lastReadUnix);
    b.gone = true;
    anyGone = true;
    for (auto& p : patterns)
      if (p.entry == b.entry && p.files > 0) --p.files;
    ++version;
    return true;
  }
  return false;
}

// After a read error: the path is opened again; the very file still held open
// (same device and inode, at least `offset` bytes long) continues at `offset`.
void Loop::reopenAfterError(Follower& f) {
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

}  // namespace quellan::reading
