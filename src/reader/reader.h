// Follows growing log files across rotation and truncation and hands every
// complete line on: one reader loop owns every followed file, literal paths and
// patterns alike.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/log.h"
#include "pipeline/line_queue.h"

namespace quellan {

class ManualClock;
class Positions;

struct TailOptions {
  std::string Path;
  bool StartAtEnd = false;
  std::chrono::nanoseconds PollInterval{0};  // <= 0 means 250 ms
  int64_t MaxLineBytes = 0;                  // <= 0 means 1 MiB
  std::function<void(std::string&&)> Emit;   // empty: lines are discarded
  LogFunc Logf;                              // empty: nothing is logged
  std::function<void()> OnRotateEvent;       // empty: nothing happens
  // For tests only, as FollowOptions::Clock. Empty: steady_clock.
  std::shared_ptr<ManualClock> Clock;
};

// Follows options.Path until `token` is stopped. Reports no error: failures are
// logged through Logf and retried every PollInterval. Every callback runs on the
// calling thread; the next read waits until Emit has returned. It is FollowFiles
// with the one literal entry, CoalesceWrites off, and each line of a read
// handed to Emit in turn.
//
// Besides polling, the end-of-file wait ends early when the file is written to or
// its directory gains, loses or renames the entry (inotify), and it adapts: a
// short wait after a poll that found data, doubling up to PollInterval. Without
// inotify the reader works on the adaptive wait alone. A path with no file is
// looked at every PollInterval; where its directory's events tell of a file
// coming to it, from PollInterval doubling up to once a minute.
void TailFile(std::stop_token token, TailOptions options);

// Seams for tests; the process never sets them.
struct TailHooks {
  bool DisableNotify = false;                // follow by the adaptive wait alone
  std::function<void()> AtEndOfFile;         // before each size read at end of file
  std::function<void(bool ok)> OnSizeCheck;  // after each size read at end of file
  std::function<void(bool ok)> OnOpen;       // after each attempt to open a path that has no file
  std::function<void()> OnRescan;            // after each scan of the patterns
  // A poll of a file whose every change is notified, when the changes are
  // coalesced (FollowFiles); <= 0 means none: such a file waits for its
  // notifications, and the loop's safety sweep reads and checks every one of
  // them once a minute. Tests that count size checks set it rather than wait
  // out whole sweeps.
  std::chrono::nanoseconds WatchedSweep{0};
  // inotify events of these kinds (IN_MODIFY, IN_CREATE, ...) are dropped as
  // they are read, as a lost event would be, so that tests can show the safety
  // sweep finding what they announced.
  uint32_t LoseEvents = 0;
  // How often the file table is published; <= 0 means 1 s. Tests that wait
  // for a file's state there shorten it.
  std::chrono::nanoseconds PublishEvery{0};
};
void TailFile(std::stop_token token, TailOptions options, const TailHooks& hooks);

// One followed or waiting file, as the reader last saw it.
struct FileStatus {
  std::string Path;
  std::string Pattern;  // the configured entry it came from
  std::string State;    // "waiting", "reading", "draining", "refused", "error"
  int64_t Offset = 0;
  int64_t Size = 0;
  uint64_t Lines = 0;
  uint64_t Rotations = 0;
  std::string LastError;
  int64_t LastReadUnix = 0;
  uint16_t Source = 0;  // the source it counts toward, as FollowSet::EntrySources says
};

// What the reader loop publishes about its files, for the dashboard. Safe for
// concurrent use.
class FileTable {
 public:
  // Sorted by path.
  std::vector<FileStatus> Files() const;
  uint64_t Followed() const;  // files being read (reading or draining)
  uint64_t Waiting() const;   // configured entries with no readable file
  // The three as one publication left them, for a reader that shows them
  // side by side.
  struct Published {
    std::vector<FileStatus> Files;
    uint64_t Followed = 0;
    uint64_t Waiting = 0;
  };
  Published Current() const;
  void Publish(std::vector<FileStatus> files, uint64_t followed, uint64_t waiting);
  // How many times the table has been published.
  uint64_t Publications() const;

  // Asks the loop that publishes the table for one that shows what it has
  // read so far, and waits at most `bound` for the answer: the loop wakes,
  // publishes at once if anything shown changed since its last publication
  // (its once-a-second limit aside), or else says that nothing did. Askers
  // that come while a request is outstanding share it, so a flood of them
  // wakes the loop once. True when the loop answered; false at once when no
  // loop publishes here, or when the loop is busy in a long turn, after
  // `bound` (for an asker who joins, at the latest when the first asker's
  // bound ends): the table then stays as last published. A request answered
  // less than `fresh` ago is taken as this one's answer, so that askers in a
  // flood wake the loop at most once per `fresh`. Asking changes nothing the
  // table shows, hence const.
  bool Refresh(std::chrono::nanoseconds bound,
               std::chrono::nanoseconds fresh = std::chrono::nanoseconds::zero()) const;

  // For the reader loop. `fd` (an eventfd) is written to at each new request
  // until it is detached, which must come before `fd` is closed; detaching
  // answers every request outstanding.
  void Attach(int fd);
  void Detach(int fd);
  // The newest request handed over; the loop answers up to it with Answer.
  uint64_t Asked() const { return asked.load(std::memory_order_acquire); }
  void Answer(uint64_t request);

 private:
  mutable std::mutex mu;
  std::vector<FileStatus> files;  // guarded by mu
  uint64_t followed = 0;          // guarded by mu
  uint64_t waiting = 0;           // guarded by mu
  uint64_t publications = 0;      // guarded by mu
  // Requests for a fresh table: numbered in order, answered in order.
  mutable std::condition_variable answeredCv;
  mutable std::atomic<uint64_t> asked{0};  // written under mu
  uint64_t answered = 0;                   // guarded by mu
  // guarded by mu; when the wait for the outstanding request ends
  mutable std::chrono::steady_clock::time_point askedUntil;
  // guarded by mu; when the newest request was answered
  std::chrono::steady_clock::time_point answeredAt;
  int wakeFd = -1;                         // guarded by mu; the publishing loop's
};

class FollowControl;

// A clock for tests of the reader's timed rules. It runs with steady_clock,
// ahead by every Advance so far, so reads and short waits go on as usual while
// a test jumps over a long deadline: Advance(6s) passes the 5 s read-on of a
// rotated-away file, Advance(11min) the 10 min memory of a file let go. Every
// loop that reads it is woken by Advance and weighs its deadlines again at
// once; the test then waits, with a real deadline, for what should follow.
// Safe for concurrent use.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point Now() const;
  void Advance(std::chrono::nanoseconds by);

  // For the reader loop: `fd` (an eventfd) is written to at each Advance
  // until it is detached, which must come before `fd` is closed.
  void Attach(int fd);
  void Detach(int fd);

 private:
  std::atomic<int64_t> ahead{0};  // nanoseconds
  mutable std::mutex mu;
  std::vector<int> wakeFds;  // guarded by mu
};

// The entries of a running loop, and the settings that come with them.
struct FollowSet {
  // Literal paths and patterns (an entry with '*', '?' or '['), absolute.
  std::vector<std::string> Entries;
  // Per entry, the index of its source; empty: every file counts toward
  // source 0. A file that two entries name counts toward the first one's.
  std::vector<uint16_t> EntrySources;
  std::vector<std::string> Exclude;  // patterns; a matching file is not followed
  int64_t MaxFiles = 4096;           // <= 0 means 4096; files followed through patterns
  // These three apply to the entries added by the set that brings them; the
  // entries that stay keep theirs.
  bool StartAtEnd = false;
  std::chrono::nanoseconds PollInterval{0};  // <= 0 means 250 ms
  int64_t MaxLineBytes = 0;                  // <= 0 means 1 MiB
};

// What FollowFiles follows, and where what it reads goes. The entry set is
// the same record that FollowControl::Update hands over.
struct FollowOptions : FollowSet {
  FollowOptions() = default;
  explicit FollowOptions(FollowSet set) : FollowSet(std::move(set)) {}

  // Receives the lines of a turn, in file order, in one block, each with where
  // it ended in its file (see Book); may leave a spent block in `lines` for the
  // reader to reuse. Empty: lines are discarded.
  std::function<void(LineBlock& lines)> EmitBlock;
  LogFunc Logf;
  std::function<void()> OnRotateEvent;
  // Beside OnRotateEvent, with the rotated file's source. Empty: nothing happens.
  std::function<void(uint16_t source)> OnSourceRotate;
  std::shared_ptr<FileTable> Table;  // empty: nothing is published
  // Where each file continues at start and how far its lines have been
  // counted; each file opened is registered with it and its lines tagged with
  // its slot. Empty: files start as StartAtEnd says, and lines carry no slot.
  Positions* Book = nullptr;
  // Kept by the caller to replace the entry set while the loop runs. Empty:
  // the entries stay as given.
  std::shared_ptr<FollowControl> Control;
  // For tests only; the process never sets it. Every "now" of the loop's
  // deadlines comes from it: the end-of-file wait, the read-on of a file
  // rotated away, the memory of a file let go, the pattern rescan, the
  // safety sweep and the file table's publication. Empty: steady_clock.
  std::shared_ptr<ManualClock> Clock;
  // Whether, with change notification, a steady writer's lines are taken a
  // short wait (10 ms) at a time, and a file whose every change is notified is
  // not polled at all (but for a safety sweep of them all once a minute),
  // instead of every write waking the reader and the adaptive wait polling as
  // without notification. TailFile turns it off.
  bool CoalesceWrites = true;
  // Files the agent writes itself (its state file, with the temporary file
  // it is written through): never followed through a pattern, which would
  // count the agent's own writes as lines. Its standard error, when that is
  // a regular file, is never followed through a pattern either.
  std::vector<std::string> OwnFiles;
  TailHooks Hooks;  // for tests only, as for TailFile
};

// Replaces the entry set of a running FollowFiles loop in place. The loop
// takes the new set on its next turn, woken at once. Entries are matched to
// the running ones by their text (an entry listed twice keeps two): those that
// stay read on with their files, offsets and unfinished lines untouched; the
// lines already read from a removed entry's files are handed on, and its files
// closed; added entries start as at start-up, under the set's StartAtEnd. A
// file that a remaining pattern matches stays followed. Exclude and MaxFiles
// apply to the whole loop from then on. Safe for concurrent use.
class FollowControl {
 public:
  FollowControl();
  // Hands `next` to the loop and waits until the loop has taken it: true then;
  // false when the loop has ended or `token` is stopped first. A loop that has
  // not started yet takes it at its start.
  bool Update(FollowSet next, std::stop_token token = {});

  struct Shared;

 private:
  friend void FollowFiles(std::stop_token token, FollowOptions options);
  std::shared_ptr<Shared> shared;
};

// Follows every entry of options.Entries on the calling thread until `token` is
// stopped, with one change-notification instance and one timer structure for
// all of them. Literal entries follow their path as TailFile does, each on its
// own (the same path twice is read twice). Patterns follow every matching
// regular file once, by device and inode.
void FollowFiles(std::stop_token token, FollowOptions options);
// With the seams of TailHooks, for tests of the loop the process runs: the
// same as with options.Hooks = hooks.
void FollowFiles(std::stop_token token, FollowOptions options, const TailHooks& hooks);

// True when `entry` holds '*', '?' or '['.
bool isPattern(std::string_view entry);

// Shell matching of a whole path with FNM_PATHNAME and FNM_PERIOD, where "**"
// as a whole path element matches any number of directories.
bool matchPath(std::string_view pattern, std::string_view path);

// `line` without the CRs and LFs at its end.
std::string_view trimmedLine(std::string_view line);

}  // namespace quellan
