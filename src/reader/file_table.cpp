// What the loop shows of its files: published to the file table when
// something shown has changed, at most once a second.
#include "reader/loop.h"

#include <sys/stat.h>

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
void Loop::publishWhenDue() {
  if (version == publishedVersion && !dirty) {
    publishDue = Clock::time_point::max();
    return;
  }
  if (lastPublished != Clock::time_point::min() && now < lastPublished + kPublishEvery) {
    publishDue = lastPublished + kPublishEvery;
    return;
  }
  publish();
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
}

}  // namespace quellan
