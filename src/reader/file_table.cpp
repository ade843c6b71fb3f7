// What the loop shows of its files: published to the file table once a
// second, and only when something shown has changed.
#include "reader/loop.h"

#include <algorithm>

namespace quellan {

namespace reading {

// Only when something shown has changed: an idle host costs nothing here.
void Loop::publish() {
  nextPublish = now + (cfg.Hooks.PublishEvery > nanoseconds::zero() ? cfg.Hooks.PublishEvery
                                                                     : kPublishEvery);
  if (version == publishedVersion && !dirty) return;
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
    return fs;
  };
  for (auto& [id, fp] : followers) {
    const Follower& f = *fp;
    if (f.gone) continue;
    if (f.cur) {
      int64_t size = std::max(f.cur->size, f.cur->offset);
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
      fs.LastError.clear();
      files.push_back(std::move(fs));
      ++followed;
    }
  }
  for (const auto& p : patterns) {
    if (p.files > 0) continue;
    ++waiting;
    FileStatus fs;
    fs.Path = p.entry;
    fs.Pattern = p.entry;
    fs.State = "waiting";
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
