// Secrets from files: change detection by stat, whole-file read, trimming.
#include "deliver/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/os.h"
#include "base/text.h"

namespace quellan {

namespace {
// A secret file is a few hundred bytes; a runaway file is not read into memory.
constexpr off_t kMaxSecret = 64 << 10;

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void wipe(std::string& s) {
  // Best effort: the old secret does not linger in freed memory.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}
}  // namespace

SecretFile::SecretFile(std::string what, std::string path)
    : what(std::move(what)), path(std::move(path)) {}

Status SecretFile::Refresh() {
  changed = false;
  auto fail = [&](const std::string& why) {
    wipe(value);
    have = false;
    return Status::Error(what + " " + path + ": " + why);
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (have && st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
      sameTime(st.st_mtim, mtime) && sameTime(st.st_ctim, ctime)) {
    return Status();
  }
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_size > kMaxSecret) return fail("larger than 64 KiB");
  // A FIFO swapped in after the stat is refused, not waited on.
  int fd = -1;
  if (Status st = openRegularFile(path, fd); !st.ok()) {
    const std::string& m = st.message();
    const std::string opened = "open " + path + ": ";
    return fail(m.rfind(opened, 0) == 0 ? m.substr(opened.size()) : "not a regular file");
  }
  struct stat fst {};
  if (::fstat(fd, &fst) != 0) {
    int e = errno;
    ::close(fd);
    return fail(std::strerror(e));
  }
  std::string content;
  content.resize(static_cast<size_t>(kMaxSecret) + 1);
  size_t n = 0;
  while (n < content.size()) {
    ssize_t r = ::read(fd, content.data() + n, content.size() - n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      ::close(fd);
      wipe(content);
      return fail(std::strerror(e));
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  content.resize(n);
  if (n > static_cast<size_t>(kMaxSecret)) {
    wipe(content);
    return fail("larger than 64 KiB");
  }
  std::string next(trimSpace(content));
  wipe(content);
  if (next.empty()) return fail("is empty");
  for (unsigned char c : next) {
    // A line feed inside would end a header early; no printable secret has one.
    if (c < 0x20 || c == 0x7f) {
      wipe(next);
      return fail("holds a control character");
    }
  }
  changed = !have || next != value;
  wipe(value);
  value = std::move(next);
  have = true;
  // The identity of what was read (fstat of the open file), so that a change
  // between stat and open is seen next time.
  dev = fst.st_dev;
  ino = fst.st_ino;
  size = fst.st_size;
  mtime = fst.st_mtim;
  ctime = fst.st_ctim;
  return Status();
}

}  // namespace quellan
