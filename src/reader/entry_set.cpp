// A new entry set taken while the loop runs: entries matched to the running
// ones by text, added ones started, removed ones' files handed on and closed.
#include "reader/loop.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <set>

#include "reader/state.h"

namespace quellan {

namespace reading {

void Loop::addPattern(const std::string& p, const EntryRules& rules) {
  PatternEntry e;
  e.entry = p;
  e.rules = rules;
  patterns.push_back(std::move(e));
}

void Loop::attachControl() {
  if (!control) return;
  std::lock_guard lock(control->mu);
  control->wakeFd = wakeFd;
}

// Before the eventfd is closed: no update waits for this loop any longer.
void Loop::detachControl() {
  if (!control) return;
  {
    std::lock_guard lock(control->mu);
    control->wakeFd = -1;
    control->ended = true;
    control->pending.reset();
  }
  control->cv.notify_all();
}

void Loop::takeUpdate() {
  if (!control) return;
  std::optional<FollowSet> next;
  uint64_t upTo = 0;
  {
    std::lock_guard lock(control->mu);
    if (!control->pending) return;
    next = std::move(control->pending);
    control->pending.reset();
    upTo = control->asked;
  }
  apply(std::move(*next));
  {
    std::lock_guard lock(control->mu);
    control->taken = upTo;
  }
  control->cv.notify_all();
}

// Entries are matched to the running ones by their text, each running entry
// at most once (an entry listed twice keeps two).
void Loop::apply(FollowSet next) {
  now = clockNow();
  // What the removed entries' files have given so far goes out first.
  flush();
  EntryRules rules;
  rules.startAtEnd = next.StartAtEnd;
  rules.poll = next.PollInterval;
  rules.maxLine = next.MaxLineBytes;
  rules = rules.normalized();
  cfg.Exclude = std::move(next.Exclude);
  cfg.MaxFiles = next.MaxFiles;
  cfg.Entries = next.Entries;
  cfg.EntrySources = std::move(next.EntrySources);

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
      Follower& old = followers.at(id);
      if (old.cur && old.cur->dev == st.st_dev && old.cur->ino == st.st_ino) {
        takeOver(nf, old);
        break;
      }
    }
  }
  for (uint64_t id : leaving) {
    letGo(followers.at(id));
    followers.erase(id);
  }
  // The new set may give an entry other labels, or put another entry first.
  for (auto& [id, fp] : followers) fp->source = sourceOf(fp->path);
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
  lastPublished = Clock::time_point::min();  // a new set is shown at once
  if (!patterns.empty()) rescan();
  pruneDirWatches();
}

uint16_t Loop::sourceOf(const std::string& path) const {
  if (cfg.EntrySources.empty()) return 0;
  for (size_t i = 0; i < cfg.Entries.size() && i < cfg.EntrySources.size(); ++i) {
    const std::string& e = cfg.Entries[i];
    if (e == path || (isPattern(e) && matchPath(e, path))) return cfg.EntrySources[i];
  }
  return 0;
}

// Directory watches of patterns no longer configured go, unless a literal
// path's directory needs the same watch.
void Loop::pruneDirWatches() {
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
const PatternEntry* Loop::matching(const std::string& path) const {
  if (excluded(path)) return nullptr;
  for (const auto& p : patterns)
    if (matchPath(p.entry, path)) return &p;
  return nullptr;
}

// Whether a literal's file is still the one its path names.
bool Loop::atItsPath(const Follower& f) {
  struct stat st;
  return f.cur && ::stat(f.path.c_str(), &st) == 0 && st.st_dev == f.cur->dev &&
         st.st_ino == f.cur->ino;
}

// A literal entry's file, taken over by a pattern that matches it: read on
// from where it was, its unfinished line with it. Files rotated away from the
// literal path are let go as the removal of the entry lets them go.
void Loop::toPattern(Follower& f, const PatternEntry& p) {
  ++version;
  for (auto& d : f.drains) {
    remember(*d);
    releaseWatch(d->wd, f.id);
    if (cfg.Book) cfg.Book->Close(d->slot);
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
void Loop::takeOver(Follower& nf, Follower& old) {
  nf.first = false;
  nf.cur = std::move(old.cur);
  releaseWatch(nf.cur->wd, old.id);
  nf.cur->wd = -1;
  if (cfg.Book && old.path != nf.path) cfg.Book->Rename(nf.cur->slot, nf.path);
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
void Loop::letGo(Follower& f) {
  ++version;
  if (f.cur) {
    remember(*f.cur);
    releaseWatch(f.cur->wd, f.id);
  }
  for (auto& d : f.drains) {
    remember(*d);
    releaseWatch(d->wd, f.id);
  }
  if (cfg.Book) {
    if (f.cur) cfg.Book->Close(f.cur->slot);
    for (auto& d : f.drains) cfg.Book->Close(d->slot);
  }
  releaseWatch(f.dirWd, f.id);
  f.cur.reset();
  f.drains.clear();
  f.gone = true;
}

}  // namespace reading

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

}  // namespace quellan
