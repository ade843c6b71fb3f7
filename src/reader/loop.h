// The reader loop's shared state, for the files that hold its parts: the
// records of a followed path and its open files, the limits and waits of the
// rules, and the `Loop` that owns them all on one thread. Internal to the
// reader; nothing outside src/reader/ includes it.
#pragma once

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/status.h"
#include "reader/reader.h"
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

namespace reading {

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
// A file that gives this many lines a second or more, between two of its
// waits, is fast: it waits kBusyWaitPolling instead, so that one wait's lines
// never come as a burst larger than the line queue (5,000 by default; 10 ms
// at 1 M lines/s is 10,000 lines, which a full queue under "drop" loses,
// however idle the classification is).
constexpr uint64_t kFastLinesPerSecond = 25'600;
// Deadlines of longer waits are rounded up to this grid so that many files share
// one wake-up.
constexpr nanoseconds kGrid = milliseconds(5);
constexpr nanoseconds kReadOn = std::chrono::seconds(5);
// The pattern rescan where some directory it reads cannot be watched (no
// inotify, the watch limit reached, a file system that sends no events).
constexpr nanoseconds kRescanEvery = std::chrono::seconds(5);
constexpr nanoseconds kRescanSoon = milliseconds(20);
// A changed file table is published at most this often.
constexpr nanoseconds kPublishEvery = std::chrono::seconds(1);
// Where inotify sees every change, files and patterns wait for its events
// alone; this slow sweep of all of them (a stat a file, and a read where
// the stat leaves a change possible; one walk a pattern) is the ground truth
// should an event be lost.
constexpr nanoseconds kSafetySweep = std::chrono::minutes(1);
// The sweep and the patterns' safety rescan, due this close together, are
// made in one wake-up.
constexpr nanoseconds kSweepTogether = std::chrono::seconds(5);
// The wait of a follower that only a notification (or the safety sweep) wakes.
constexpr nanoseconds kUntilNotified = nanoseconds::max();
constexpr int64_t kDefaultMaxFiles = 4096;
constexpr size_t kMaxRetired = 65536;
constexpr nanoseconds kRetiredFor = std::chrono::minutes(10);
constexpr size_t kFlushLines = 4096;
// A block of this many bytes is handed on as a batch of kFlushLines is; it
// also keeps a block's line ends well inside 32 bits.
constexpr size_t kFlushBytes = 256u << 10;
// How many directories a "**" descends below the directory where it stands.
constexpr int kMaxGlobDepth = 128;
// Matching files not read (no descriptor, no permission, past max_files or
// the depth) that the file table lists by name; beyond, they are only counted.
constexpr size_t kMaxUnreadListed = 65536;
// Files truncated in place whose first bytes a copy may still carry.
constexpr size_t kMaxTruncated = 256;
// A file new to a pattern that begins like a file already read may be a copy
// still being written (copytruncate). It waits, looked at this often, until
// the original is truncated (the copy is then whole), or its size has stood
// still for kCopySettle, or kCopyUndecidedFor has passed.
constexpr nanoseconds kCopyRecheck = milliseconds(100);
constexpr int64_t kLeadBytes = 64;
constexpr nanoseconds kCopySettle = std::chrono::seconds(1);
constexpr nanoseconds kCopyUndecidedFor = std::chrono::seconds(10);
constexpr size_t kMaxGlobEntries = 1'000'000;
constexpr const char* kOversized = "[collector] dropped oversized partial line";
constexpr const char* kNotRegular = "not a regular file";
// A directory renamed or removed itself says so too: its watch no longer
// stands for the path. A changed mode or owner of a file there (IN_ATTRIB)
// may make a match that could not be read readable.
constexpr uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                              IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
constexpr uint32_t kFileMask = IN_MODIFY;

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
  // Its first kFingerprintBytes, once it holds that many: how a copy of it
  // is known.
  Fingerprint head;
  bool continued = false;  // started where the file it is a copy of was read to
  // Its first kLeadBytes, taken once read that far (or when first asked):
  // which held files a new one may be a copy of is mostly told by this alone.
  Fingerprint lead;
  // Found while the agent runs, not read until it is known whether it is a
  // copy in progress (settleCopy); held apart, since few files ever are.
  struct CopyWait {
    std::optional<Identity> of;  // the held file it begins like
    Clock::time_point since;
    int64_t stillSize = -1;
    Clock::time_point stillSince;
  };
  std::unique_ptr<CopyWait> undecided;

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
  uint16_t source = 0;  // what its lines count toward (sourceOf)
  std::string dirPath;
  // While dirPath is not there: the nearest directory above it that is,
  // which dirWd then watches, and its entry that leads to the path. Null
  // while dirWd watches dirPath itself (or nothing).
  struct StandIn {
    std::string dir, name;
  };
  std::unique_ptr<StandIn> standIn;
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
  bool fast = false;            // kFastLinesPerSecond or more before its last wait
  uint64_t linesAtWait = 0;     // `lines` when it last waited, and when
  Clock::time_point waitedAt;
  nanoseconds eofWait{0};
  // A literal path with no file: the wait before it is looked at again,
  // doubled after each look while its directory's events tell of a file
  // coming (arrivalNotified), up to the safety sweep; zero once one is open.
  nanoseconds absentWait{0};
  Clock::time_point lastData;
  std::string lastFailure;  // the failure last logged
  std::string lastError;    // the current failure, empty when none
  // The failure last logged of opening the file that took the path, while
  // the one held is still read; reading it does not make the next one news.
  std::string lastOpenFailure;
  std::string state = "waiting";
  uint64_t lines = 0;
  uint64_t rotations = 0;
  int64_t lastReadUnix = 0;
  int dirWd = -1;
  // Scheduling, owned by the loop.
  Clock::time_point due = Clock::time_point::max();
  bool queued = false;
  bool swept = false;  // queued by the safety sweep, not by a change
};

struct PatternEntry {
  std::string entry;
  EntryRules rules;
  std::set<std::string> watchedDirs;
  size_t files = 0;
  bool incomplete = false;  // the last scan could not list some directory
  bool fresh = true;  // not scanned yet: its first matches honour startAtEnd
};

struct Watch {
  std::vector<uint64_t> users;  // followers
  bool patternDir = false;
  std::string dir;  // for a pattern's directory
};

// The followers in the order they were made (oldest first: which of two
// candidates a rule meets first), which is the order of their ids. Every event
// and every turn finds one by id: a search of one contiguous array, where a
// tree's pointer chase over many files cost more than the read it led to, and
// 16 bytes a follower. A follower is made while no walk of them runs; its
// reference stays valid until it is erased.
class Followers {
 public:
  using Entry = std::pair<uint64_t, std::unique_ptr<Follower>>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  iterator begin() { return all.begin(); }
  iterator end() { return all.end(); }
  const_iterator begin() const { return all.begin(); }
  const_iterator end() const { return all.end(); }
  bool empty() const { return all.empty(); }
  size_t size() const { return all.size(); }

  iterator find(uint64_t id) {
    auto it = std::lower_bound(all.begin(), all.end(), id,
                               [](const Entry& e, uint64_t v) { return e.first < v; });
    return it != all.end() && it->first == id ? it : all.end();
  }
  Follower& at(uint64_t id) {
    auto it = find(id);
    if (it == all.end()) throw std::out_of_range("no such follower");
    return *it->second;
  }
  // Ids come from one counter that only grows, so a new follower goes last
  // and the array stays sorted; an id out of order would break every lookup.
  void emplace(uint64_t id, std::unique_ptr<Follower>&& f) {
    if (!all.empty() && id <= all.back().first) throw std::logic_error("follower id out of order");
    all.emplace_back(id, std::move(f));
  }
  void erase(uint64_t id) {
    auto it = find(id);
    if (it != all.end()) all.erase(it);
  }
  // Erases every follower `pred` holds for, in one pass; how many.
  template <typename Pred>
  size_t eraseIf(Pred pred) {
    return std::erase_if(all, [&](const Entry& e) { return pred(*e.second); });
  }
  void clear() { all.clear(); }

 private:
  std::vector<Entry> all;  // by id
};

enum class Outcome { kEof, kMore, kError };

std::string errnoText(int e);
// The name an open file has now, as the kernel knows it; empty when unknown.
std::string currentName(int fd);
bool hasWildcard(std::string_view s);
std::vector<std::string> splitPath(std::string_view p);
std::string joinPath(const std::string& dir, const std::string& name);
// The directory above the absolute `path` and the entry of it that `path`
// names: ("/a", "b") for "/a/b", ("/", "a") for "/a".
std::pair<std::string, std::string> splitLast(const std::string& path);
// Whether every change to files on the file system of `fd` (or `path`), by any
// process on the host, reaches inotify.
bool localFileSystem(int fd);
// Empty when the path cannot be asked (gone meanwhile).
std::optional<bool> localFileSystem(const std::string& path);

// Every followed file of one FollowFiles (or TailFile) call, read on the
// calling thread. Its member functions live in the file named at each group.
class Loop {
 public:
  Loop(std::stop_token t, FollowOptions o, std::shared_ptr<FollowControl::Shared> c);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  void Run();

 private:
  // ---- scheduling: loop.cpp
  Clock::time_point clockNow() const { return cfg.Clock ? cfg.Clock->Now() : Clock::now(); }
  void enqueue(Follower& f);
  void schedule(Follower& f, Clock::time_point at);
  static Clock::time_point onGrid(Clock::time_point t);
  void after(Follower& f, nanoseconds wait);
  void fireTimers();
  void runReady();
  void sweep();
  void wait();

  // ---- change notification: notify.cpp
  void setUpNotify();
  nanoseconds busyWait(const Follower& f) const;
  // Whether a steady writer's lines are taken a busy wait at a time rather
  // than at every write: with change notification and batched hand-over.
  bool coalescing() const { return inotifyFd >= 0 && cfg.CoalesceWrites; }
  void notify(Follower& f);
  int addWatch(const std::string& p, uint32_t mask, uint64_t user, bool patternDir);
  void releaseWatch(int wd, uint64_t user);
  void watchSource(Follower& f, Source& s);
  void watchDir(Follower& f);
  void forgetWatch(int wd);
  void readEvents();
  // Says once that some file or directory is followed by polling alone.
  void unwatchable(const std::string& path, int err);
  void unnotified(const std::string& path);

  // ---- emitting: read.cpp
  void outView(std::string_view line, const Follower& f, const Source& s);
  bool flushDue() const;
  void flush();
  void emitLine(Follower& f, Source& s, std::string& line);
  void emitMarker(Follower& f, const Source& s);

  // ---- the read step, for a path's file and a rotated-away one alike: read.cpp
  void gather(Follower& f, Source& s, const char* p, size_t n);
  void consume(Follower& f, Source& s, const char* p, size_t n);
  Outcome readSome(Follower& f, Source& s, size_t& budget, int& err);
  void checkOversized(Follower& f, Source& s);
  void readToEnd(Follower& f, Source& s);

  // ---- opening: open.cpp
  Status openSource(const std::string& p, bool seekEnd, std::unique_ptr<Source>& out);
  // `error`: the reason alone, for the line's fields.
  void fail(Follower& f, const std::string& msg, bool refused, std::string_view error);
  void succeeded(Follower& f);
  void rotated(Follower& f);
  void take(Follower& f, std::unique_ptr<Source> s);
  void track(const std::string& path, Source& s);
  void growHead(Source& s);
  void restartAt0(Source& s);
  void closeSource(Follower& f, std::unique_ptr<Source> s);
  void retire(Follower& f, std::unique_ptr<Source> s);
  bool readDrains(Follower& f, size_t& budget);
  nanoseconds adaptive(Follower& f);
  bool watched(const Follower& f) const;
  static bool looksSizeless(const Source& s);

  // ---- one literal path: literal.cpp
  Follower& addLiteral(const std::string& p, const EntryRules& rules);
  nanoseconds stepLiteral(Follower& f);
  bool arrivalNotified(const Follower& f) const;
  bool truncated(Follower& f, Source& cur, int64_t size);
  void reopenAfterError(Follower& f);
  void failOpen(Follower& f, const Status& st);
  bool adoptFromPattern(Follower& f, std::unique_ptr<Source>& s);

  // ---- a file found through a pattern: pattern.cpp
  nanoseconds stepBound(Follower& f);
  void drop(Follower& f);
  int64_t resumeAt(const Source& s);
  void remember(const Source& s);
  void continueCopy(Source& s);
  std::optional<nanoseconds> settleCopy(Follower& f, Source& s);
  Source* heldSource(const Identity& id, Follower** owner);
  void startCopyAt(Source& s, int64_t at);
  bool ownFile(const std::string& path, const struct stat& st) const;
  void notRead(const PatternEntry& p, const std::string& path, std::string reason, bool refused,
               bool noDescriptor);
  void reportUnread();
  void reap();
  template <class F>
  void walk(PatternEntry& p, const std::string& dir, const std::vector<std::string>& elems,
            size_t i, int depth, size_t& visited, F& onFile);
  static bool isRealDir(const std::string& p);
  void unlisted(PatternEntry& p, const std::string& dir, int err);
  template <class G>
  static int forEachEntry(const std::string& dir, size_t& visited, G&& g);
  void watchPatternDir(PatternEntry& p, const std::string& dir);
  bool awaitDir(const std::string& missing);
  void dropStaleAwaits(const std::unordered_map<int, std::set<std::string>>& before);
  bool excluded(const std::string& path) const;
  void rescan();

  // ---- a new entry set, handed over while the loop runs: entry_set.cpp
  void addPattern(const std::string& p, const EntryRules& rules);
  void attachControl();
  void detachControl();
  void takeUpdate();
  void apply(FollowSet next);
  void pruneDirWatches();
  const PatternEntry* matching(const std::string& path) const;
  static bool atItsPath(const Follower& f);
  void toPattern(Follower& f, const PatternEntry& p);
  void takeOver(Follower& nf, Follower& old);
  void letGo(Follower& f);

  // ---- the file table: file_table.cpp
  void publishWhenDue();
  void publish();
  // The source of the first entry, in list order, that names `path`.
  uint16_t sourceOf(const std::string& path) const;
  void log(const std::string& msg) { Log(cfg.Logf, msg); }
  void log(LogLevel level, const std::string& msg, std::initializer_list<LogField> fields) {
    Log(cfg.Logf, level, msg, fields);
  }
  size_t maxFiles() const {
    return static_cast<size_t>(cfg.MaxFiles > 0 ? cfg.MaxFiles : kDefaultMaxFiles);
  }

  // ---- the loop's state
  struct Timer {
    Clock::time_point at;
    uint64_t id;
    bool operator>(const Timer& o) const { return at > o.at; }
  };
  std::stop_token token;
  // As given, but for Exclude and MaxFiles, which the newest entry set sets;
  // each entry keeps the rules of the set that brought it.
  FollowOptions cfg;
  std::shared_ptr<FollowControl::Shared> control;
  std::unique_ptr<char[]> buf;
  Clock::time_point now;
  Clock::time_point lastBusy;
  Clock::time_point lastFast;  // a fast file last waited
  Clock::time_point rescanDue = Clock::time_point::max();
  // Set while some follower waits for notifications alone.
  Clock::time_point sweepDue = Clock::time_point::max();
  // The last rescan met a directory no watch covers.
  bool blindScan = false;
  bool scanAgainSoon = false;  // a directory awaited came during the scan
  bool saidUnwatchable = false;
  bool saidUnnotified = false;
  Clock::time_point publishDue = Clock::time_point::max();
  Clock::time_point lastPublished = Clock::time_point::min();
  int inotifyFd = -1;
  int wakeFd = -1;
  uint64_t lastId = 0;
  Followers followers;
  std::vector<PatternEntry> patterns;
  std::unordered_map<int, Watch> watches;
  // By watch: the entries awaited in its directory on the way to a pattern's
  // directory that is not there (awaitDir); one created or renamed in brings
  // a rescan.
  std::unordered_map<int, std::set<std::string>> awaited;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers;
  std::deque<uint64_t> ready;
  LineBlock block;  // the turn's lines
  struct Retired {
    int64_t offset;
    Fingerprint head;
    Clock::time_point at;
  };
  std::map<Identity, Retired> retired;
  size_t lastLeftOut = 0;
  // Of a turn of rescan: the matching files it did not read, by path.
  struct Unread {
    std::string entry;
    std::string reason;
    bool refused = false;  // left out by a rule rather than by a failure
    bool noDescriptor = false;
    bool operator==(const Unread&) const = default;
  };
  std::map<std::string, Unread> unread;
  size_t unreadUnlisted = 0;
  std::map<std::string, std::string> unreadLogged;  // path: the reason logged
  bool shortOfDescriptors = false;  // said once, until every match is read again
  struct Truncated {
    Fingerprint head;
    int64_t offset;
    Clock::time_point at;
    Identity id;  // the file truncated
  };
  std::deque<Truncated> truncatedHeads;
  // The files the agent writes itself, never followed through a pattern.
  std::set<std::string> ownPaths;
  std::set<Identity> ownIds;
  bool anyGone = false;  // some follower is gone and waits to be reaped
  bool dirty = true;
  uint64_t version = 0;  // raised by every change the file table shows
  uint64_t publishedVersion = ~uint64_t{0};
  uint64_t answeredRequest = 0;  // the file table's last request answered
};

}  // namespace reading
}  // namespace quellan
