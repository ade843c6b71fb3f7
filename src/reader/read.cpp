// The read step: bytes of an open file cut into lines, gathered up to the
// caps, and copied into the turn's block, which is handed on whole.
#include "reader/loop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace quellan {

namespace reading {

namespace {

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

// A copy into the turn's block, whose storage this thread last wrote.
void Loop::outView(std::string_view line, const Follower& f, const Source& s) {
  block.Append(line, LinePos{s.slot, s.offset, f.source});
}

bool Loop::flushDue() const {
  return block.Size() >= kFlushLines || block.Bytes.size() >= kFlushBytes;
}

void Loop::flush() {
  if (block.Empty()) return;
  if (cfg.EmitBlock) cfg.EmitBlock(block);
  block.Clear();
  // A block grown by a rare burst of long lines is not kept.
  if (block.Bytes.capacity() > LineQueue::kMaxRecycledBytes) block = LineBlock{};
}

// `s.offset` is already past the line.
void Loop::emitLine(Follower& f, Source& s, std::string& line) {
  ++f.lines;
  ++version;
  outView(trimmedLine(line), f, s);
  line.clear();
}

void Loop::emitMarker(Follower& f, const Source& s) {
  ++f.lines;
  ++version;
  outView(kOversized, f, s);
}

void Loop::gather(Follower& f, Source& s, const char* p, size_t n) {
  if (s.skipping) return;
  if (s.partial.size() + n > kMaxGathered) {
    std::string().swap(s.partial);
    s.skipping = true;
    emitMarker(f, s);
    return;
  }
  s.partial.append(p, n);
}

void Loop::consume(Follower& f, Source& s, const char* p, size_t n) {
  while (n > 0) {
    const void* nl = std::memchr(p, '\n', n);
    if (!nl) {
      gather(f, s, p, n);
      s.offset += static_cast<int64_t>(n);
      return;
    }
    size_t k = static_cast<const char*>(nl) - p + 1;
    s.offset += static_cast<int64_t>(k);
    if (s.skipping) {
      s.skipping = false;
    } else if (s.partial.empty() && k - 1 <= kMaxGathered) {
      // A whole line in the buffer goes straight into the block.
      ++f.lines;
      ++version;
      outView(trimmedLine(std::string_view(p, k)), f, s);
    } else if (s.partial.size() + k - 1 > kMaxGathered) {
      std::string().swap(s.partial);
      emitMarker(f, s);
    } else {
      s.partial.append(p, k);
      emitLine(f, s, s.partial);
    }
    p += k;
    n -= k;
  }
}

// Reads `s` until end of file, an error, or `budget` bytes.
Outcome Loop::readSome(Follower& f, Source& s, size_t& budget, int& err) {
  while (budget > 0) {
    ssize_t r = ::read(s.fd, buf.get(), kBufSize);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return Outcome::kError;
    }
    if (r == 0) return Outcome::kEof;
    size_t n = static_cast<size_t>(r);
    budget -= std::min(budget, n);
    s.lastGrowth = now;
    f.lastData = now;
    lastBusy = now;
    f.gotData = true;
    f.lastReadUnix = unixNow();
    consume(f, s, buf.get(), n);
    // A slice holds more lines than the default line queue; handing them on
    // as they gather keeps the queue topped up while a pausing reader reads.
    if (flushDue()) flush();
    // A regular file that returns less than was asked for is at its end;
    // asking again would only return 0. A file without a size may return
    // short reads before its end, and is asked again.
    if (n < kBufSize && !s.sizeless) return Outcome::kEof;
  }
  return Outcome::kMore;
}

// At end of file: a held unfinished line longer than MaxLineBytes is dropped.
void Loop::checkOversized(Follower& f, Source& s) {
  growHead(s);
  if (static_cast<int64_t>(s.partial.size()) <= f.rules.maxLine) return;
  std::string().swap(s.partial);
  emitMarker(f, s);
}

void Loop::readToEnd(Follower& f, Source& s) {
  while (!token.stop_requested()) {
    size_t budget = kSliceBytes;
    int err = 0;
    Outcome o = readSome(f, s, budget, err);
    if (o == Outcome::kMore) continue;
    if (o == Outcome::kError) log(LogLevel::kError, Format("read error {}: {}", f.path, errnoText(err)),
          {{"path", f.path}, {"error", errnoText(err)}});
    if (o == Outcome::kEof) checkOversized(f, s);
    return;
  }
}

}  // namespace reading

std::string_view trimmedLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

void trimNewline(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

}  // namespace quellan
