// Positions across restarts: the state file that records, for every followed
// file, how far its lines have been counted, and the book that keeps those
// positions while the agent runs.
//
// The reader registers each file it opens with the book and tags each line it
// hands on with the file's slot and the offset at the line's end; the
// aggregator reports the tags of the lines it has counted; the interval writes
// the book's records to the state file. A line dropped for want of room counts
// as counted once every line of its file before it has been counted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/status.h"
#include "pipeline/queue.h"

namespace quellan {

// How many of a file's first bytes identify it beside its device and inode.
inline constexpr int64_t kFingerprintBytes = 1024;

// The first bytes of a file: how many were read (at most kFingerprintBytes) and
// a 64-bit FNV-1a hash of them.
struct Fingerprint {
  int64_t Length = 0;
  uint64_t Hash = 0;
  bool operator==(const Fingerprint&) const = default;
};

// Fingerprint of the first min(kFingerprintBytes, limit) bytes of `fd`, read with
// pread (the descriptor's offset is left alone). Fewer bytes when the file is
// shorter; Length 0 when none can be read.
Fingerprint fingerprintOf(int fd, int64_t limit);

// Whether the first bytes of `fd` are still those `head` was taken of: the rule
// by which both the state file and the reader tell a file they knew.
bool sameHead(int fd, const Fingerprint& head);

// Whether a file of another inode, whose first kFingerprintBytes bytes are
// `copyHead` and which holds `copySize` bytes, is a copy of a file known to
// begin with `knownHead` and counted up to `knownOffset`: it then continues at
// `knownOffset`. The one rule by which the state file at start and the reader
// while it runs tell a copy (copytruncate) from a new file.
bool isCopyOf(const Fingerprint& copyHead, int64_t copySize, const Fingerprint& knownHead,
              int64_t knownOffset);

// One followed file as the state file records it.
struct FileRecord {
  std::string Path;
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  Fingerprint Head;
  int64_t Offset = 0;  // lines counted up to here
  bool operator==(const FileRecord&) const = default;
};

// The document: {"version":1,"files":[{"path":...,"dev":...,"inode":...,
// "head_len":...,"head_hash":"<16 hex digits>","offset":...},...]}.
std::string encodeState(const std::vector<FileRecord>& files);
// Decodes a document written by encodeState; an error names what is wrong.
Status decodeState(std::string_view text, std::vector<FileRecord>& files);

enum class LoadOutcome { kLoaded, kMissing, kUnusable };

// Reads the state file at `path`. kMissing: there is none (start as without
// one). kUnusable: `reason` says why it cannot be used (unreadable, a
// directory, truncated, corrupt, another version).
LoadOutcome loadStateFile(const std::string& path, std::vector<FileRecord>& files,
                          std::string& reason);

// The temporary file beside `path` that writeStateFile writes before the rename.
std::string stateTempPath(const std::string& path);

// Writes `files` to `path` atomically: a temporary file in the same directory,
// fsync, rename over `path`, fsync of the directory. On failure the previous
// state file, if any, is left as it was and the temporary file is removed.
Status writeStateFile(const std::string& path, const std::vector<FileRecord>& files);

// The positions of the files being read. Safe for concurrent use by the reader,
// the aggregator and the state writer.
class Positions {
 public:
  // `recorded`: the records of the last run (empty without a state file).
  explicit Positions(std::vector<FileRecord> recorded = {});

  // The reader has opened `fd` for `path` (`dev`, `ino`, `size` from fstat) and
  // would start it at `offset`. When the recorded file of that path, or a
  // recorded file of that identity found at another path, is this file (device,
  // inode and fingerprint match and the file holds at least the recorded
  // offset), `offset` becomes the recorded offset; so it does for a copy of a
  // recorded file (another inode, the same first kFingerprintBytes bytes, at
  // least the recorded offset long: copied and truncated while the agent was
  // down). A record is used at most once. A file at a recorded path that is not the recorded one
  // starts at 0: it took the path since. Returns the slot that the file's lines are tagged with.
  // `known`: the reader already knows where this file continues (a copy of a
  // file it reads); the last run's records do not move it, nor claim it.
  uint32_t Open(const std::string& path, int fd, uint64_t dev, uint64_t ino, int64_t size,
                int64_t& offset, bool known = false);

  // The file of `slot` now goes by `path` (renamed, found again by a scan).
  void Rename(uint32_t slot, const std::string& path);

  // While the first bytes are fewer than kFingerprintBytes, the reader, holding
  // `fd` open, lets the book take a longer fingerprint up to `upTo`.
  void Grow(uint32_t slot, int fd, int64_t upTo);

  // The reader starts the file of `slot` over from `offset` (truncated in place).
  void Restart(uint32_t slot, int64_t offset);

  // The reader let go of the file of `slot`; the slot is freed once its queued
  // lines have been counted. A freed slot is no longer recorded.
  void Close(uint32_t slot);

  // Reader side, around one offer of lines: `n` lines of `slot` are about to be
  // offered (Sending), then `refused` of them, ending at `refusedEnd`, were
  // dropped. Lines of several files in one offer are reported per file.
  void Sending(uint32_t slot, uint64_t n);
  void Dropped(uint32_t slot, uint64_t refused, int64_t refusedEnd);
  // Lines not offered after all (a stop during a wait for room): not counted,
  // not dropped.
  void Unsent(uint32_t slot, uint64_t n);

  // Aggregator side: the lines with these tags have been counted.
  void Counted(std::span<const LinePos> tags);

  // The records to write now: one per open file, its counted offset; recorded
  // files of the last run that no file has claimed yet are kept as they were.
  std::vector<FileRecord> Records() const;

 private:
  struct Slot {
    bool used = false;
    bool closed = false;
    FileRecord rec;
    uint64_t sent = 0;     // lines accepted into the queue, or about to be
    uint64_t counted = 0;  // of those, counted by the aggregator
    // A drop that waits for the lines sent before it to be counted.
    bool dropPending = false;
    uint64_t dropAfter = 0;
    int64_t dropEnd = 0;
  };
  void advance(Slot& s, int64_t end);
  void settle(uint32_t id, Slot& s);
  Slot* slot(uint32_t id);

  mutable std::mutex mu;
  std::vector<Slot> slots;                 // guarded by mu
  std::vector<uint32_t> freeSlots;         // guarded by mu
  std::vector<FileRecord> unclaimed;       // guarded by mu; last run's records not yet matched
  std::vector<std::string> recordedPaths;  // sorted; the paths the last run recorded
};

// The lock file of the state file at `statePath`: "PATH.lock".
std::string stateLockPath(const std::string& statePath);

// The lock of one state file: a file "PATH.lock" beside it, held with flock for
// the holder's life (the state file itself is replaced at every write, so a
// lock on it would not last). Two agents writing one state file would each
// overwrite the other's positions, and one would count its lines again after
// a restart. The kernel lets the lock go when the holder ends, however it ends.
class StateLock {
 public:
  enum class Outcome {
    kHeld,         // this process holds it
    kBusy,         // another process does: `reason` names it
    kUnavailable,  // the lock file cannot be made: `reason` says why
  };
  StateLock() = default;
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  Outcome Take(const std::string& statePath, std::string& reason);

 private:
  int fd = -1;
};

// Writes the book's records to the state file and logs a failure once per
// change of its text; a success after a failure is logged too.
class StateWriter {
 public:
  StateWriter(std::string path, const Positions& book, LogFunc logf);
  void Write();

 private:
  std::string path;
  const Positions& book;
  LogFunc logf;
  std::mutex mu;
  std::string lastFailure;  // guarded by mu
  std::string lastWritten;  // guarded by mu; skip rewriting an unchanged document
};

}  // namespace quellan
