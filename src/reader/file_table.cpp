// What the loop shows of its files: published to the file table when
// something shown has changed, at most once a second, and at once when a
// reader of the table asks for it.
#include "reader/loop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace quellan {

namespace reading {

namespace {

// A file read on after it left its path is written to by no one the loop
// watches: its size is asked rather than remembered from its opening.
int64_t sizeNow(const Source& s) {
  struct stat st;
  const int64_t size = ::fstat(s.fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : s.size;
  return std::max(size, s.offset);
}

}  // namespace

// Only when something shown has changed: an idle host has no deadline here.
// A request for the table is answered in the same turn, with a publication
// only if something changed; the request is read before the table is built,
// so that an asker who joins it meanwhile still gets all that was read
// before it asked.
void Loop::publishWhenDue() {
  const uint64_t asked = cfg.Table->Asked();
  const bool requested = asked != answeredRequest;
  if (version == publishedVersion && !dirty) {
    publishDue = Clock::time_point::max();
  } else {
    const nanoseconds every =
        cfg.Hooks.PublishEvery > nanoseconds::zero() ? cfg.Hooks.PublishEvery : kPublishEvery;
    if (!requested && lastPublished != Clock::time_point::min() && now < lastPublished + every) {
      publishDue = lastPublished + every;
      return;
    }
    publish();
  }
  if (requested) {
    answeredRequest = asked;
    cfg.Table->Answer(asked);
  }
}

void Loop::publish() {
  lastPublished = now;
  publishDue = Clock::time_point::max();
  publishedVersion = version;
  std::vector<FileStatus> files;
  uint64_t followed = 0, waiting = 0;
  auto status = [](const Follower& f, const Source* s, std::string path, std::string state) {
    FileStatus fs;
    fs.Path = std::move(path);
    fs.Pattern = f.entry;
    fs.State = std::move(state);
    if (s) {
      fs.Offset = s->offset;
      fs.Size = s->size;
    }
    fs.Lines = f.lines;
    fs.Rotations = f.rotations;
    fs.LastError = f.lastError;
    fs.LastReadUnix = f.lastReadUnix;
    fs.Source = f.source;
    return fs;
  };
  for (auto& [id, fp] : followers) {
    const Follower& f = *fp;
    if (f.gone) continue;
    if (f.cur) {
      int64_t size = f.draining ? sizeNow(*f.cur) : std::max(f.cur->size, f.cur->offset);
      std::string name = f.draining ? currentName(f.cur->fd) : f.path;
      FileStatus fs = status(f, f.cur.get(), name.empty() ? f.path : name,
                             f.draining ? "draining" : "reading");
      fs.Size = size;
      if (!f.lastError.empty() && !f.draining) fs.State = "error";
      files.push_back(std::move(fs));
      ++followed;
    } else {
      ++waiting;
      files.push_back(status(f, nullptr, f.path, f.state == "reading" ? "waiting" : f.state));
    }
    for (const auto& d : f.drains) {
      std::string name = currentName(d->fd);
      if (name.empty()) name = f.path;
      FileStatus fs = status(f, d.get(), name, "draining");
      fs.Size = sizeNow(*d);
      fs.LastError.clear();
      files.push_back(std::move(fs));
      ++followed;
    }
  }
  // Matching files not read, with their reason: they wait as an entry
  // with no readable file does.
  for (const auto& [path, u] : unread) {
    ++waiting;
    FileStatus fs;
    fs.Path = path;
    fs.Pattern = u.entry;
    fs.State = u.refused ? "refused" : "error";
    fs.LastError = u.reason;
    files.push_back(std::move(fs));
  }
  waiting += unreadUnlisted;
  for (const auto& p : patterns) {
    if (p.files > 0) continue;
    ++waiting;
    FileStatus fs;
    fs.Path = p.entry;
    fs.Pattern = p.entry;
    fs.State = "waiting";
    fs.Source = sourceOf(p.entry);
    files.push_back(std::move(fs));
  }
  cfg.Table->Publish(std::move(files), followed, waiting);
  dirty = false;
}

}  // namespace reading

std::vector<FileStatus> FileTable::Files() const {
  std::lock_guard lock(mu);
  return files;
}

uint64_t FileTable::Followed() const {
  std::lock_guard lock(mu);
  return followed;
}

uint64_t FileTable::Waiting() const {
  std::lock_guard lock(mu);
  return waiting;
}

FileTable::Published FileTable::Current() const {
  std::lock_guard lock(mu);
  return {files, followed, waiting};
}

void FileTable::Publish(std::vector<FileStatus> fs, uint64_t r, uint64_t w) {
  std::sort(fs.begin(), fs.end(), [](const FileStatus& a, const FileStatus& b) {
    return std::lexicographical_compare(
        a.Path.begin(), a.Path.end(), b.Path.begin(), b.Path.end(), [](char x, char y) {
          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
  });
  std::lock_guard lock(mu);
  files = std::move(fs);
  followed = r;
  waiting = w;
  ++publications;
}

uint64_t FileTable::Publications() const {
  std::lock_guard lock(mu);
  return publications;
}

bool FileTable::Refresh(std::chrono::nanoseconds bound, std::chrono::nanoseconds fresh) const {
  const auto start = std::chrono::steady_clock::now();
  auto until = start + bound;
  std::unique_lock lock(mu);
  if (wakeFd < 0) return false;
  uint64_t mine = asked.load(std::memory_order_relaxed);
  if (mine == answered && answered > 0 && start - answeredAt < fresh) return true;
  if (mine == answered) {
    // None outstanding: a new one, and the loop's one wake-up for it.
    mine = mine + 1;
    asked.store(mine, std::memory_order_release);
    askedUntil = until;
    uint64_t one = 1;
    ssize_t r = ::write(wakeFd, &one, sizeof one);
    (void)r;
  } else {
    // Joined: its wait ends with the first asker's, so that a loop busy in a
    // long turn holds back a flood of askers once, not each of them in turn.
    until = std::min(until, askedUntil);
  }
  return answeredCv.wait_until(lock, until, [&] { return answered >= mine; });
}

void FileTable::Attach(int fd) {
  std::lock_guard lock(mu);
  wakeFd = fd;
}

void FileTable::Detach(int fd) {
  {
    std::lock_guard lock(mu);
    if (wakeFd != fd) return;
    wakeFd = -1;
    answered = asked.load(std::memory_order_relaxed);
  }
  answeredCv.notify_all();
}

void FileTable::Answer(uint64_t request) {
  {
    std::lock_guard lock(mu);
    answered = std::max(answered, request);
    answeredAt = std::chrono::steady_clock::now();
  }
  answeredCv.notify_all();
}

}  // namespace quellan
