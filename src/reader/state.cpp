// The state file and the book of positions behind it.
#include "reader/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace quellan {

namespace {

constexpr int64_t kVersion = 1;
// Records of the last run that no file has claimed are kept, at most this many,
// so that a file missing at start is still known when it comes back.
constexpr std::size_t kMaxUnclaimed = 4096;
// A state file larger than this is not one the agent wrote.
constexpr off_t kMaxStateBytes = 64 << 20;

std::string errnoText(int e) { return std::generic_category().message(e); }

uint64_t fnv1a(const char* p, std::size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= 1099511628211ull;
  }
  return h;
}

std::string hex16(uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[v & 0xf];
    v >>= 4;
  }
  return out;
}

bool parseHex16(const std::string& s, uint64_t& v) {
  if (s.size() != 16) return false;
  v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return true;
}

// Whether `fd` (of `size` bytes) is the file `rec` describes.
bool matches(const FileRecord& rec, int fd, uint64_t dev, uint64_t ino, int64_t size) {
  if (rec.Dev != dev || rec.Ino != ino || size < rec.Offset) return false;
  return sameHead(fd, rec.Head);
}

// Whether the file a record describes is still at its path, unchanged: then a
// copy of it is a copy, not the rotated file.
bool stillAtItsPath(const FileRecord& rec) {
  int fd = ::open(rec.Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              matches(rec, fd, st.st_dev, st.st_ino, st.st_size);
  ::close(fd);
  return same;
}

int writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t r = ::write(fd, data.data() + done, data.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(r);
  }
  return 0;
}

}  // namespace

Fingerprint fingerprintOf(int fd, int64_t limit) {
  Fingerprint fp;
  char buf[kFingerprintBytes];
  const std::size_t want = static_cast<std::size_t>(
      std::clamp<int64_t>(limit, 0, kFingerprintBytes));
  std::size_t got = 0;
  while (got < want) {
    ssize_t r = ::pread(fd, buf + got, want - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  fp.Length = static_cast<int64_t>(got);
  fp.Hash = fnv1a(buf, got);
  return fp;
}

bool sameHead(int fd, const Fingerprint& head) { return fingerprintOf(fd, head.Length) == head; }

std::string encodeState(const std::vector<FileRecord>& files) {
  std::string out;
  {
    json::Writer w(out, json::Writer::Style::kIndented);
    w.BeginObject();
    w.Key("version");
    w.Int(kVersion);
    w.Key("files");
    w.BeginArray();
    for (const FileRecord& f : files) {
      w.BeginObject();
      w.Key("path");
      w.String(f.Path);
      w.Key("dev");
      w.Uint(f.Dev);
      w.Key("inode");
      w.Uint(f.Ino);
      w.Key("head_len");
      w.Int(f.Head.Length);
      w.Key("head_hash");
      w.String(hex16(f.Head.Hash));
      w.Key("offset");
      w.Int(f.Offset);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    w.Finish();
  }
  out.push_back('\n');
  return out;
}

Status decodeState(std::string_view text, std::vector<FileRecord>& files) {
  files.clear();
  nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return Status::Error("not valid JSON (truncated or corrupt)");
  if (!doc.is_object()) return Status::Error("not a JSON object");
  auto v = doc.find("version");
  if (v == doc.end() || !v->is_number_integer()) return Status::Error("no version");
  if (v->get<int64_t>() != kVersion) {
    return Status::Error("version " + v->dump() + " is not one this agent reads");
  }
  auto list = doc.find("files");
  if (list == doc.end() || !list->is_array()) return Status::Error("no list of files");
  for (const auto& e : *list) {
    if (!e.is_object()) return Status::Error("a file entry is not an object");
    FileRecord r;
    auto path = e.find("path");
    auto dev = e.find("dev");
    auto ino = e.find("inode");
    auto len = e.find("head_len");
    auto hash = e.find("head_hash");
    auto off = e.find("offset");
    if (path == e.end() || !path->is_string() || dev == e.end() || !dev->is_number_unsigned() ||
        ino == e.end() || !ino->is_number_unsigned() || len == e.end() ||
        !len->is_number_integer() || hash == e.end() || !hash->is_string() || off == e.end() ||
        !off->is_number_integer()) {
      return Status::Error("a file entry lacks a member or has one of the wrong type");
    }
    r.Path = path->get<std::string>();
    r.Dev = dev->get<uint64_t>();
    r.Ino = ino->get<uint64_t>();
    r.Head.Length = len->get<int64_t>();
    r.Offset = off->get<int64_t>();
    if (r.Head.Length < 0 || r.Head.Length > kFingerprintBytes || r.Offset < 0 ||
        !parseHex16(hash->get<std::string>(), r.Head.Hash)) {
      return Status::Error("a file entry holds a value out of range");
    }
    files.push_back(std::move(r));
  }
  return Status();
}

LoadOutcome loadStateFile(const std::string& path, std::vector<FileRecord>& files,
                          std::string& reason) {
  files.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return LoadOutcome::kMissing;
    reason = errnoText(errno);
    return LoadOutcome::kUnusable;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    reason = errnoText(errno);
    ::close(fd);
    return LoadOutcome::kUnusable;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    reason = errnoText(EISDIR);
    return LoadOutcome::kUnusable;
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxStateBytes) {
    ::close(fd);
    reason = !S_ISREG(st.st_mode) ? "not a regular file" : "larger than any state file";
    return LoadOutcome::kUnusable;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      reason = errnoText(errno);
      ::close(fd);
      return LoadOutcome::kUnusable;
    }
    if (r == 0) break;
    text.append(buf, static_cast<std::size_t>(r));
    if (static_cast<off_t>(text.size()) > kMaxStateBytes) {
      ::close(fd);
      reason = "larger than any state file";
      return LoadOutcome::kUnusable;
    }
  }
  ::close(fd);
  if (text.empty()) {
    reason = "empty (truncated)";
    return LoadOutcome::kUnusable;
  }
  Status s = decodeState(text, files);
  if (!s.ok()) {
    files.clear();
    reason = s.message();
    return LoadOutcome::kUnusable;
  }
  return LoadOutcome::kLoaded;
}

std::string stateTempPath(const std::string& path) {
  std::filesystem::path p(path);
  std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  return dir + "/." + p.filename().string() + ".tmp";
}

namespace {

Status writeStateText(const std::string& path, const std::string& text) {
  std::filesystem::path p(path);
  std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  std::string tmp = stateTempPath(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Status::Error("create " + tmp + ": " + errnoText(errno));
  int e = writeAll(fd, text);
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.c_str());
    return Status::Error("write " + tmp + ": " + errnoText(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    e = errno;
    ::unlink(tmp.c_str());
    return Status::Error("rename " + tmp + " to " + path + ": " + errnoText(e));
  }
  // The rename itself lasts only once the directory is on disk.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    int r = ::fsync(dfd);
    e = r != 0 ? errno : 0;
    ::close(dfd);
    // Some file systems refuse fsync on a directory; the rename has happened.
    if (e != 0 && e != EINVAL && e != EROFS)
      return Status::Error("sync " + dir + ": " + errnoText(e));
  }
  return Status();
}

}  // namespace

Status writeStateFile(const std::string& path, const std::vector<FileRecord>& files) {
  return writeStateText(path, encodeState(files));
}

// ---- Positions

Positions::Positions(std::vector<FileRecord> recorded) : unclaimed(std::move(recorded)) {
  if (unclaimed.size() > kMaxUnclaimed) unclaimed.resize(kMaxUnclaimed);
  for (const auto& r : unclaimed) recordedPaths.push_back(r.Path);
  std::sort(recordedPaths.begin(), recordedPaths.end());
  recordedPaths.erase(std::unique(recordedPaths.begin(), recordedPaths.end()), recordedPaths.end());
}

Positions::Slot* Positions::slot(uint32_t id) {
  if (id >= slots.size() || !slots[id].used) return nullptr;
  return &slots[id];
}

bool isCopyOf(const Fingerprint& copyHead, int64_t copySize, const Fingerprint& knownHead,
              int64_t knownOffset) {
  return knownHead.Length == kFingerprintBytes && copyHead == knownHead && copySize >= knownOffset;
}

uint32_t Positions::Open(const std::string& path, int fd, uint64_t dev, uint64_t ino, int64_t size,
                         int64_t& offset, bool known) {
  std::lock_guard lock(mu);
  // The record of this path first, then one of this identity at another path
  // (rotated while the agent was down).
  auto found = unclaimed.end();
  for (auto it = known ? unclaimed.end() : unclaimed.begin(); it != unclaimed.end(); ++it) {
    if (it->Path == path && matches(*it, fd, dev, ino, size)) {
      found = it;
      break;
    }
  }
  if (found == unclaimed.end() && !known) {
    for (auto it = unclaimed.begin(); it != unclaimed.end(); ++it) {
      if (it->Dev == dev && it->Ino == ino && matches(*it, fd, dev, ino, size)) {
        found = it;
        break;
      }
    }
  }
  if (found == unclaimed.end() && !known && size >= kFingerprintBytes) {
    // A copy of a recorded file (copied, then truncated in place, while the
    // agent was down): another inode, the same first kilobyte.
    Fingerprint head = fingerprintOf(fd, kFingerprintBytes);
    for (auto it = unclaimed.begin(); it != unclaimed.end(); ++it) {
      if (isCopyOf(head, size, it->Head, it->Offset) && !stillAtItsPath(*it)) {
        found = it;
        break;
      }
    }
  }
  if (found != unclaimed.end()) {
    offset = found->Offset;
    unclaimed.erase(found);
    // The same identity may still be recorded for its old path; it is this file now.
    std::erase_if(unclaimed, [&](const FileRecord& r) { return r.Dev == dev && r.Ino == ino; });
  } else if (!known && std::binary_search(recordedPaths.begin(), recordedPaths.end(), path)) {
    // Not the file recorded there: it took the path since.
    offset = 0;
  }

  uint32_t id;
  if (!freeSlots.empty()) {
    id = freeSlots.back();
    freeSlots.pop_back();
    slots[id] = Slot{};
  } else {
    id = static_cast<uint32_t>(slots.size());
    slots.emplace_back();
  }
  Slot& s = slots[id];
  s.used = true;
  s.rec.Path = path;
  s.rec.Dev = dev;
  s.rec.Ino = ino;
  s.rec.Offset = offset;
  s.rec.Head = fingerprintOf(fd, std::max<int64_t>(size, offset));
  return id;
}

void Positions::Rename(uint32_t id, const std::string& path) {
  std::lock_guard lock(mu);
  if (Slot* s = slot(id)) s->rec.Path = path;
}

void Positions::Grow(uint32_t id, int fd, int64_t upTo) {
  std::lock_guard lock(mu);
  Slot* s = slot(id);
  if (!s || s->rec.Head.Length >= kFingerprintBytes || upTo <= s->rec.Head.Length) return;
  s->rec.Head = fingerprintOf(fd, upTo);
}

void Positions::Restart(uint32_t id, int64_t offset) {
  std::lock_guard lock(mu);
  Slot* s = slot(id);
  if (!s) return;
  s->rec.Head = Fingerprint{};
  if (s->counted == s->sent) s->rec.Offset = offset;
  s->dropPending = false;
}

void Positions::Close(uint32_t id) {
  std::lock_guard lock(mu);
  Slot* s = slot(id);
  if (!s) return;
  s->closed = true;
  settle(id, *s);
}

void Positions::settle(uint32_t id, Slot& s) {
  if (!s.closed || s.counted < s.sent) return;
  s = Slot{};
  freeSlots.push_back(id);
}

void Positions::Sending(uint32_t id, uint64_t n) {
  std::lock_guard lock(mu);
  if (Slot* s = slot(id)) s->sent += n;
}

void Positions::Dropped(uint32_t id, uint64_t refused, int64_t refusedEnd) {
  std::lock_guard lock(mu);
  Slot* s = slot(id);
  if (!s) return;
  s->sent -= std::min(refused, s->sent - s->counted);
  if (s->counted == s->sent) {
    s->rec.Offset = refusedEnd;
    s->dropPending = false;
  } else {
    // Counted once the lines sent before it are; a later drop supersedes it,
    // as the lines accepted in between end beyond it.
    s->dropPending = true;
    s->dropAfter = s->sent;
    s->dropEnd = refusedEnd;
  }
  settle(id, *s);
}

void Positions::Unsent(uint32_t id, uint64_t n) {
  std::lock_guard lock(mu);
  Slot* s = slot(id);
  if (!s) return;
  s->sent -= std::min(n, s->sent - s->counted);
  settle(id, *s);
}

void Positions::Counted(std::span<const LinePos> tags) {
  std::lock_guard lock(mu);
  for (const LinePos& t : tags) {
    Slot* s = slot(t.Slot);
    if (!s) continue;
    ++s->counted;
    s->rec.Offset = t.End;
    if (s->dropPending && s->counted >= s->dropAfter) {
      if (s->counted == s->dropAfter) s->rec.Offset = s->dropEnd;
      s->dropPending = false;
    }
    if (s->closed) settle(t.Slot, *s);
  }
}

std::vector<FileRecord> Positions::Records() const {
  std::lock_guard lock(mu);
  std::vector<FileRecord> out;
  out.reserve(slots.size() + unclaimed.size());
  for (const Slot& s : slots) {
    if (s.used) out.push_back(s.rec);
  }
  out.insert(out.end(), unclaimed.begin(), unclaimed.end());
  return out;
}

// ---- StateWriter

StateWriter::StateWriter(std::string p, const Positions& b, LogFunc f)
    : path(std::move(p)), book(b), logf(std::move(f)) {}

void StateWriter::Write() {
  std::vector<FileRecord> recs = book.Records();
  std::lock_guard lock(mu);
  std::string doc = encodeState(recs);
  if (doc == lastWritten && lastFailure.empty()) return;
  Status s = writeStateText(path, doc);
  if (s.ok()) {
    lastWritten = std::move(doc);
    if (!lastFailure.empty()) Log(logf, Format("state file {}: written again", path));
    lastFailure.clear();
    return;
  }
  lastWritten.clear();
  if (s.message() == lastFailure) return;
  lastFailure = s.message();
  Log(logf, Format("state file {}: {}; positions are not kept until it can be written", path, s));
}

StateLock::~StateLock() {
  if (fd >= 0) ::close(fd);
}

std::string stateLockPath(const std::string& statePath) { return statePath + ".lock"; }

StateLock::Outcome StateLock::Take(const std::string& statePath, std::string& reason) {
  const std::string path = stateLockPath(statePath);
  // Non-blocking and never through a link: the lock file is the agent's own.
  int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (f < 0) {
    reason = "open " + path + ": " + std::strerror(errno);
    return Outcome::kUnavailable;
  }
  struct stat st {};
  if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(f);
    reason = path + ": not a regular file";
    return Outcome::kUnavailable;
  }
  if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e != EWOULDBLOCK) {
      ::close(f);
      reason = "lock " + path + ": " + std::strerror(e);
      return Outcome::kUnavailable;
    }
    // The holder's process number, as it wrote it, for the operator.
    char buf[32] = {};
    ssize_t n = ::pread(f, buf, sizeof buf - 1, 0);
    ::close(f);
    std::string pid;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pid += buf[i];
    reason = pid.empty() ? "held by another agent (" + path + ")"
                         : "held by another agent, process " + pid + " (" + path + ")";
    return Outcome::kBusy;
  }
  // No line feed: the file holds no line that a pattern over the directory could count.
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(f, 0) != 0 || ::pwrite(f, pid.data(), pid.size(), 0) < 0) {
    // The lock holds without the number; only the message of a second agent is poorer.
  }
  if (fd >= 0) ::close(fd);
  fd = f;
  return Outcome::kHeld;
}

}  // namespace quellan
