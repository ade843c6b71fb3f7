// Files found through a pattern: the scan of the directories it can reach,
// each match followed once by identity, read on after it stops matching.
#include "reader/loop.h"

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "reader/state.h"

namespace quellan {

namespace reading {

namespace {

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

}  // namespace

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

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::pair<std::string, std::string> splitLast(const std::string& path) {
  const size_t cut = path.rfind('/');
  return {cut == 0 ? "/" : path.substr(0, cut), path.substr(cut + 1)};
}

nanoseconds Loop::stepBound(Follower& f) {
  size_t budget = kSliceBytes;
  Source& cur = *f.cur;
  if (cur.undecided) {
    if (std::optional<nanoseconds> wait = settleCopy(f, cur)) return *wait;
  }
  if (f.swept) {
    f.swept = false;
    // Looked at by the safety sweep: a watched file as long as what was read
    // of it has nothing new, and its stat alone says so.
    struct stat st;
    if (watched(f) && !f.draining && f.drains.empty() && !cur.sizeless &&
        ::fstat(cur.fd, &st) == 0 && st.st_nlink > 0 && st.st_size == cur.offset)
      return adaptive(f);
  }
  int err = 0;
  const int64_t from = cur.offset;
  Outcome o = readSome(f, cur, budget, err);
  if (o == Outcome::kMore) return nanoseconds::zero();
  if (o == Outcome::kError) {
    fail(f, Format("read error {}: {}", f.path, errnoText(err)), false, errnoText(err));
    return f.rules.poll;
  }
  checkOversized(f, cur);
  if (watched(f) && !f.draining && !cur.sizeless && cur.offset > from) {
    // A short read that returned bytes ended at the file's end, so its size
    // was the offset; a truncation cannot be told from a stat now, and one
    // made later sends an event whose read returns nothing and is stated.
    // A deletion or rename reaches the pattern's rescan. On a busy host with
    // many files this is one system call fewer per write.
    cur.size = cur.offset;
    return adaptive(f);
  }
  struct stat st;
  bool atName;
  if (watched(f) && !f.draining) {
    // Where notification sees every change, a rename or deletion in the
    // pattern's directory brings a rescan within kRescanSoon, and the rescan
    // (every kSafetySweep at the latest) names each file by its inode: the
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
void Loop::drop(Follower& f) {
  if (f.cur) {
    remember(*f.cur);
    closeSource(f, std::move(f.cur));
  }
  f.gone = true;
  anyGone = true;
  for (auto& p : patterns)
    if (p.entry == f.entry && p.files > 0) --p.files;
}

// A file let go while still linked: a pattern that finds it later (a
// rotated-away file a literal path read on, a pattern's file that stopped
// matching) continues it where it was.
void Loop::remember(const Source& s) {
  struct stat st;
  if (::fstat(s.fd, &st) != 0 || st.st_nlink == 0 || s.offset <= 0) return;
  if (retired.size() >= kMaxRetired) retired.erase(retired.begin());
  retired[s.id()] = Retired{s.offset, fingerprintOf(s.fd, s.offset), now};
}

// Where a file let go earlier continues, or 0.
int64_t Loop::resumeAt(const Source& s) {
  auto it = retired.find(s.id());
  if (it == retired.end()) return 0;
  Retired r = it->second;
  retired.erase(it);
  if (s.size < r.offset || !sameHead(s.fd, r.head)) return 0;
  return ::lseek(s.fd, r.offset, SEEK_SET) == r.offset ? r.offset : 0;
}

// Runs at every turn of the loop, so it walks the followers only after one
// has gone.
void Loop::reap() {
  if (!anyGone) return;
  anyGone = false;
  const size_t reaped = followers.eraseIf([this](const Follower& f) {
    if (f.gone && f.queued) anyGone = true;  // taken at a later turn
    return f.gone && !f.queued;
  });
  if (reaped > 0) dirty = true;
}

// Walks the directories that `elems` can reach from `dir`, calling `onFile`
// for every path the pattern matches. `depth` counts the directories that
// "**" has descended into, so that the limit holds however deep the
// pattern's own directory is.
template <class F>
void Loop::walk(PatternEntry& p, const std::string& dir, const std::vector<std::string>& elems,
                size_t i, int depth, size_t& visited, F& onFile) {
  if (i >= elems.size() || visited > kMaxGlobEntries) return;
  const std::string& el = elems[i];
  const bool last = i + 1 == elems.size();
  if (el == "**") {
    walk(p, dir, elems, i + 1, depth, visited, onFile);
    watchPatternDir(p, dir);
    int err = forEachEntry(dir, visited, [&](const std::string& name, unsigned char type, ino_t) {
      if (name[0] == '.') return;
      std::string sub = joinPath(dir, name);
      if (!(type == DT_DIR || (type == DT_UNKNOWN && isRealDir(sub)))) return;
      if (depth + 1 > kMaxGlobDepth) {
        notRead(p, sub,
                Format("not searched: more than {} directories below \"**\"", kMaxGlobDepth),
                true, false);
        return;
      }
      walk(p, sub, elems, i, depth + 1, visited, onFile);
    });
    unlisted(p, dir, err);
    return;
  }
  if (!hasWildcard(el)) {
    std::string sub = joinPath(dir, el);
    if (last) {
      watchPatternDir(p, dir);
      onFile(sub, nullptr);
    } else {
      walk(p, sub, elems, i + 1, depth, visited, onFile);
    }
    return;
  }
  watchPatternDir(p, dir);
  // The directory's device with each entry's inode names a file already
  // followed without a stat of it.
  struct stat dst;
  const bool haveDev = last && ::stat(dir.c_str(), &dst) == 0;
  int err = forEachEntry(dir, visited, [&](const std::string& name, unsigned char type, ino_t ino) {
    if (::fnmatch(el.c_str(), name.c_str(), FNM_PERIOD) != 0) return;
    std::string sub = joinPath(dir, name);
    if (!last) {
      walk(p, sub, elems, i + 1, depth, visited, onFile);
      return;
    }
    Identity hint{haveDev ? dst.st_dev : 0, ino};
    onFile(sub, haveDev && type == DT_REG ? &hint : nullptr);
  });
  unlisted(p, dir, err);
}

// A directory the walk could not list: the files followed in it are kept
// (a walk that could not look is not an empty one), and it is listed with
// its reason. Short of descriptors, the files wait with the others.
void Loop::unlisted(PatternEntry& p, const std::string& dir, int err) {
  if (err == 0) return;
  p.incomplete = true;
  notRead(p, dir, Format("cannot list {}: {}", dir, errnoText(err)), false,
          err == EMFILE || err == ENFILE);
}

bool Loop::isRealDir(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The error of a directory that is there but cannot be listed (no
// descriptor, no permission), else 0: a directory that is not there, or is
// not one, is listed as empty.
template <class G>
int Loop::forEachEntry(const std::string& dir, size_t& visited, G&& g) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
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
  return 0;
}

// A directory that cannot be watched, or whose file system does not report
// every change, keeps the pattern on the short rescan.
void Loop::watchPatternDir(PatternEntry& p, const std::string& dir) {
  if (inotifyFd < 0) {
    blindScan = true;
    return;
  }
  if (p.watchedDirs.count(dir)) return;
  if (addWatch(dir, kDirMask, 0, true) < 0) {
    if (!awaitDir(dir)) blindScan = true;  // cannot be watched, said by addWatch
    return;
  }
  // Asked once the watch is in place: a directory renamed away meanwhile is
  // looked at again by the next scan, not taken for one on a file system
  // without events.
  const std::optional<bool> local = localFileSystem(dir);
  if (local.value_or(false)) {
    p.watchedDirs.insert(dir);
    return;
  }
  blindScan = true;
  if (local) unnotified(dir);
}

// A pattern's directory that is not there: the nearest directory above it
// that is is watched for the next one down, whose coming brings a rescan.
// False where none can stand in (a path that is there but cannot be watched,
// a file system without events): the short rescan then looks.
bool Loop::awaitDir(const std::string& missing) {
  std::string dir = missing;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return false;
  while (dir.size() > 1 && dir[0] == '/') {
    std::string name;
    std::tie(dir, name) = splitLast(dir);
    const int wd = ::inotify_add_watch(inotifyFd, dir.c_str(), kDirMask);
    if (wd < 0) {
      if (errno == ENOENT) continue;
      unwatchable(dir, errno);
      return false;
    }
    watches[wd];
    awaited[wd].insert(name);
    // Came between the look and the watch: the scan that made this one
    // looks again soon.
    if (::stat(joinPath(dir, name).c_str(), &st) == 0) scanAgainSoon = true;
    return localFileSystem(dir).value_or(false);
  }
  return false;
}

// After a rescan: the watches that stood in for directories now there (or
// no longer wanted) and serve nothing else are removed.
void Loop::dropStaleAwaits(const std::unordered_map<int, std::set<std::string>>& before) {
  for (const auto& [wd, names] : before) {
    if (awaited.count(wd)) continue;
    auto it = watches.find(wd);
    if (it == watches.end() || !it->second.users.empty() || it->second.patternDir) continue;
    ::inotify_rm_watch(inotifyFd, wd);
    watches.erase(it);
  }
}

bool Loop::excluded(const std::string& path) const {
  std::string_view base = std::string_view(path).substr(path.rfind('/') + 1);
  for (const auto& x : cfg.Exclude) {
    if (x.find('/') == std::string::npos) {
      if (::fnmatch(x.c_str(), std::string(base).c_str(), FNM_PERIOD) == 0) return true;
    } else if (matchPath(x, path)) {
      return true;
    }
  }
  return false;
}

// A matching file (or a directory on the way to some) that this scan does
// not read, for the file table and the log.
void Loop::notRead(const PatternEntry& p, const std::string& path, std::string reason, bool refused,
                   bool noDescriptor) {
  auto it = unread.find(path);
  if (it == unread.end()) {
    if (unread.size() >= kMaxUnreadListed) {
      ++unreadUnlisted;
      return;
    }
    it = unread.emplace(path, Unread{}).first;
  }
  it->second = Unread{p.entry, std::move(reason), refused, noDescriptor};
}

// Each file not read is logged once, and again when its reason changes;
// those short of a descriptor are said once together, until every one of
// them has been read. Past max_files, the one line of their count.
void Loop::reportUnread() {
  size_t waitingForFd = 0;
  const std::string* firstFd = nullptr;
  for (auto it = unreadLogged.begin(); it != unreadLogged.end();) {
    if (!unread.count(it->first)) it = unreadLogged.erase(it);
    else ++it;
  }
  for (const auto& [path, u] : unread) {
    if (u.noDescriptor) {
      if (!firstFd) firstFd = &u.reason;
      ++waitingForFd;
      continue;
    }
    if (u.refused && u.reason.rfind("max_files", 0) == 0) continue;
    std::string& logged = unreadLogged[path];
    if (logged == u.reason) continue;
    logged = u.reason;
    log(u.refused ? Format("{}: {}", path, u.reason) : u.reason);
  }
  if (waitingForFd > 0 && !shortOfDescriptors) {
    log(Format("{}: {} matching files wait for a descriptor; the files followed are kept",
               *firstFd, static_cast<int64_t>(waitingForFd)));
  }
  shortOfDescriptors = waitingForFd > 0;
}

bool Loop::ownFile(const std::string& path, const struct stat& st) const {
  return ownPaths.count(path) > 0 || ownIds.count(Identity{st.st_dev, st.st_ino}) > 0;
}

// A file new to the patterns that begins with the first bytes of a file
// already read (copied, then truncated in place: copytruncate) continues where
// that file was read to, instead of from its start. Still held, the original
// is read to its end first, so that what the copy holds beyond that was never
// read from it; truncated already, it left its place in truncatedHeads.
void Loop::continueCopy(Source& s) {
  if (s.size < kFingerprintBytes) return;
  const Fingerprint head = fingerprintOf(s.fd, kFingerprintBytes);
  if (head.Length < kFingerprintBytes) return;
  auto startAt = [&](int64_t at) {
    if (::lseek(s.fd, at, SEEK_SET) != at) return;
    s.offset = at;
    s.continued = true;
  };
  for (auto& [id, fp] : followers) {
    Follower& f = *fp;
    if (f.gone) continue;
    auto check = [&](Source& known) {
      if (known.id() == s.id() || !(known.head == head)) return false;
      readToEnd(f, known);
      // The copy was made from what the original held; what the original gave
      // past the copy's end is not in the copy.
      startAt(std::min(known.offset, s.size));
      return true;
    };
    if (f.cur && check(*f.cur)) return;
    for (auto& d : f.drains)
      if (check(*d)) return;
  }
  for (auto it = truncatedHeads.begin(); it != truncatedHeads.end(); ++it) {
    if (!isCopyOf(head, s.size, it->head, it->offset)) continue;
    startAt(it->offset);
    truncatedHeads.erase(it);
    return;
  }
}

Source* Loop::heldSource(const Identity& id, Follower** owner) {
  for (auto& [fid, fp] : followers) {
    Follower& f = *fp;
    if (f.gone) continue;
    *owner = &f;
    if (f.cur && f.cur->id() == id) return f.cur.get();
    for (auto& d : f.drains)
      if (d->id() == id) return d.get();
  }
  return nullptr;
}

void Loop::startCopyAt(Source& s, int64_t at) {
  s.undecided.reset();
  if (at <= 0 || ::lseek(s.fd, at, SEEK_SET) != at) return;
  s.offset = at;
  s.continued = true;
  s.headLen = 0;
  if (cfg.Book) cfg.Book->Restart(s.slot, at);
}

// A file that appeared while the agent runs, before its first read: a copy
// that logrotate (copytruncate) is still writing holds only part of the file
// it copies, so whether it is one, and where it continues, is known only once
// the original is truncated or the copy stands still. Until then it is not
// read; the wait to look again is returned. No wait: decided, read on from
// its offset.
std::optional<nanoseconds> Loop::settleCopy(Follower& f, Source& s) {
  Source::CopyWait& w = *s.undecided;
  struct stat st;
  if (::fstat(s.fd, &st) != 0 || st.st_nlink == 0) {
    startCopyAt(s, 0);
    return std::nullopt;
  }
  const int64_t size = st.st_size;
  if (size == 0) {
    // Nothing to read yet; its first bytes tell.
    w.since = now;
    return adaptive(f);
  }
  // The original was truncated meanwhile: the copy was complete before that,
  // and what it holds past where the original was read to was never read.
  if (w.of) {
    for (auto it = truncatedHeads.begin(); it != truncatedHeads.end(); ++it) {
      if (it->id != *w.of || it->at < w.since) continue;
      const int64_t at = std::min(it->offset, size);
      truncatedHeads.erase(it);
      startCopyAt(s, at);
      return std::nullopt;
    }
  }
  const int64_t len = std::min(size, kFingerprintBytes);
  const Fingerprint mine = fingerprintOf(s.fd, len);
  if (!w.of && len == kFingerprintBytes) {
    // Found after its original was truncated and started over. The original
    // may have been read past the copy's end: lines written between the copy
    // and the truncation.
    for (auto it = truncatedHeads.begin(); it != truncatedHeads.end(); ++it) {
      if (it->head.Length != kFingerprintBytes || !(it->head == mine)) continue;
      const int64_t at = std::min(it->offset, size);
      truncatedHeads.erase(it);
      startCopyAt(s, at);
      return std::nullopt;
    }
  }
  // Compared by their first kLeadBytes first, so that a new file costs a
  // read of each held file's first bytes once, not at every look.
  const Fingerprint mineLead = len >= kLeadBytes ? fingerprintOf(s.fd, kLeadBytes) : Fingerprint{};
  // logrotate truncates the original right after the copy, often before
  // its reader looks again: a held file is compared by what it held when
  // read (its lead and head, taken then), and its bytes now are asked only
  // while it still holds what was read.
  auto shrunk = [](const Source& k) {
    struct stat ks;
    return ::fstat(k.fd, &ks) == 0 && ks.st_size < k.offset;
  };
  auto beginsLike = [&](Source& k) {
    if (k.id() == s.id() || k.offset <= 0) return false;
    if (len >= kLeadBytes) {
      if (k.lead.Length < kLeadBytes) {
        if (shrunk(k)) return false;
        k.lead = fingerprintOf(k.fd, kLeadBytes);
      }
      if (!(k.lead == mineLead)) return false;
    }
    if (len == kFingerprintBytes && k.head.Length == kFingerprintBytes) return k.head == mine;
    if (fingerprintOf(k.fd, len) == mine) return true;
    // Truncated since it was read: its lead, taken from what was read, tells.
    return len >= kLeadBytes && k.offset >= kLeadBytes && shrunk(k);
  };
  Follower* owner = nullptr;
  Source* orig = w.of ? heldSource(*w.of, &owner) : nullptr;
  if (orig && !shrunk(*orig) && !beginsLike(*orig)) orig = nullptr;
  if (!orig) {
    w.of.reset();
    for (auto& [fid, fp] : followers) {
      Follower& k = *fp;
      if (k.gone) continue;
      if (k.cur && beginsLike(*k.cur)) orig = k.cur.get();
      for (auto& d : k.drains)
        if (!orig && beginsLike(*d)) orig = d.get();
      if (orig) {
        owner = &k;
        break;
      }
    }
    if (!orig) {
      startCopyAt(s, 0);  // a file of its own
      return std::nullopt;
    }
    w.of = orig->id();
    w.since = now;
  }
  if (shrunk(*orig)) {
    // Truncated, and its own read has not seen it yet: read to here.
    startCopyAt(s, std::min(orig->offset, size));
    return std::nullopt;
  }
  if (size != w.stillSize) {
    w.stillSize = size;
    w.stillSince = now;
  }
  if (now - w.stillSince < kCopySettle && now - w.since < kCopyUndecidedFor)
    return kCopyRecheck;
  // A copy left beside its original: with a whole fingerprint, the rule the
  // state file uses; shorter, it cannot be told from a file of its own.
  if (len < kFingerprintBytes) {
    startCopyAt(s, 0);
    return std::nullopt;
  }
  readToEnd(*owner, *orig);
  startCopyAt(s, std::min(orig->offset, size));
  return std::nullopt;
}

// Finds every file the patterns match. Files already followed keep their
// place (a rotated copy whose new name still matches is not read again); new
// ones are read from their beginning, or from their end at start-up when the
// configuration says so. Every match not read is listed with its reason.
void Loop::rescan() {
  blindScan = false;
  // What the walk still awaits, it awaits again.
  std::unordered_map<int, std::set<std::string>> awaitedBefore;
  awaitedBefore.swap(awaited);
  for (auto it = retired.begin(); it != retired.end();) {
    if (now - it->second.at > kRetiredFor) it = retired.erase(it);
    else ++it;
  }
  while (!truncatedHeads.empty() && now - truncatedHeads.front().at > kRetiredFor)
    truncatedHeads.pop_front();
  std::map<std::string, Unread> before;
  before.swap(unread);
  const size_t unlistedBefore = unreadUnlisted;
  unreadUnlisted = 0;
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
    p.incomplete = false;
    std::vector<std::string> elems = splitPath(p.entry);
    size_t visited = 0;
    auto onFile = [&](const std::string& path, const Identity* hint) {
      if (excluded(path)) return;
      if (hint && known.count(*hint)) {
        found.emplace(*hint, Match{path, pi});
        return;
      }
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) {
        // There, but not to be looked at (a directory on the way without
        // search permission): a file this scan cannot read.
        if (errno != ENOENT && errno != ENOTDIR) {
          const int e = errno;
          notRead(p, path, Format("open {}: {}", path, errnoText(e)), false, false);
        }
        return;
      }
      if (!S_ISREG(st.st_mode) || ownFile(path, st)) return;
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
        if (cfg.Book) cfg.Book->Rename(f.cur->slot, f.path);
        dirty = true;
      }
      if (f.draining) {
        f.draining = false;
        f.state = "reading";
        dirty = true;
      }
      found.erase(it);
    } else if (!f.draining) {
      // A directory that could not be listed says nothing of the files in it.
      bool looked = true;
      for (const auto& p : patterns)
        if (p.entry == f.entry && p.incomplete) looked = false;
      if (!looked) continue;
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
    const PatternEntry& pe = patterns[m.pattern];
    if (boundCount >= maxFiles()) {
      ++leftOut;
      notRead(pe, m.path, Format("max_files {} reached", static_cast<int64_t>(maxFiles())), true,
              false);
      continue;
    }
    std::unique_ptr<Source> s;
    Status st = openSource(m.path, pe.fresh && pe.rules.startAtEnd, s);
    if (!st.ok()) {
      if (!st.IsNotFound()) {
        const bool noFd = st.message() == errnoText(EMFILE) || st.message() == errnoText(ENFILE);
        notRead(pe, m.path, Format("open {}: {}", m.path, st), st.message() == kNotRegular, noFd);
      }
      continue;
    }
    if (s->id() != identity) continue;  // changed meanwhile: next scan
    bool undecided = false;
    if (int64_t at = resumeAt(*s)) s->offset = at;
    else if (!pe.fresh) undecided = true;
    else if (!pe.rules.startAtEnd) continueCopy(*s);
    auto f = std::make_unique<Follower>();
    f->id = ++lastId;
    f->path = m.path;
    f->entry = pe.entry;
    f->source = sourceOf(m.path);
    f->rules = pe.rules;
    f->bound = true;
    f->first = false;
    f->eofWait = pe.rules.poll;
    f->state = "reading";
    Follower& ref = *f;
    followers.emplace(f->id, std::move(f));
    take(ref, std::move(s));
    if (undecided && ref.cur->offset == 0) {
      ref.cur->undecided = std::make_unique<Source::CopyWait>();
      ref.cur->undecided->since = now;
    }
    ++patterns[m.pattern].files;
    ++boundCount;
    enqueue(ref);
    dirty = true;
  }
  if (leftOut != lastLeftOut) {
    if (leftOut > 0) {
      log(LogLevel::kWarn,
          Format("max_files {} reached: {} matching files left out",
                 static_cast<int64_t>(maxFiles()), static_cast<int64_t>(leftOut)),
          {{"max_files", static_cast<int64_t>(maxFiles())},
           {"left_out", static_cast<int64_t>(leftOut)}});
    }
    lastLeftOut = leftOut;
  }
  reportUnread();
  dropStaleAwaits(awaitedBefore);
  if (unread != before || unreadUnlisted != unlistedBefore) ++version;
  for (auto& p : patterns) p.fresh = false;
  // Driven by directory events from here on, where every directory it read
  // is watched.
  rescanDue = now + (blindScan ? kRescanEvery : kSafetySweep);
  // Short of descriptors, the files that wait are tried again soon: a
  // descriptor freed up makes no directory event.
  if (shortOfDescriptors) rescanDue = std::min(rescanDue, now + std::chrono::seconds(1));
  if (scanAgainSoon) rescanDue = std::min(rescanDue, now + kRescanSoon);
  scanAgainSoon = false;
  if (cfg.Hooks.OnRescan) cfg.Hooks.OnRescan();
}

}  // namespace reading

bool isPattern(std::string_view entry) { return reading::hasWildcard(entry); }

bool matchPath(std::string_view pattern, std::string_view path) {
  return reading::matchElems(reading::splitPath(pattern), 0, reading::splitPath(path), 0);
}

}  // namespace quellan
