// Tests for the state file, the book of positions and the feed into the line
// queue, on real files in temp dirs.
#include "reader/state.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "reader/offer.h"
#include "pipeline/metrics.h"
#include "line_blocks.h"
#include "test_util.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using quellan::testing::linesOf;
using quellan::testing::posOf;
using quellan::testing::AppendFile;
using quellan::testing::ReadFile;
using quellan::testing::TempDir;
using quellan::testing::WaitFor;
using quellan::testing::WriteFile;

// An open file with its identity, as the reader would hold it.
struct Opened {
  int fd = -1;
  struct stat st {};
  explicit Opened(const std::string& path) {
    fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::fstat(fd, &st), 0);
  }
  ~Opened() {
    if (fd >= 0) ::close(fd);
  }
  // Registers the file at `path` with `book`; returns where it starts.
  int64_t Open(Positions& book, const std::string& path, int64_t offset, uint32_t* slot = nullptr) {
    uint32_t s = book.Open(path, fd, st.st_dev, st.st_ino, st.st_size, offset);
    if (slot) *slot = s;
    return offset;
  }
};

FileRecord RecordOf(const std::string& path, int64_t offset) {
  Opened f(path);
  FileRecord r;
  r.Path = path;
  r.Dev = f.st.st_dev;
  r.Ino = f.st.st_ino;
  r.Head = fingerprintOf(f.fd, offset);
  r.Offset = offset;
  return r;
}

TEST(StateDocument, RoundTripAndRejects) {
  std::vector<FileRecord> files = {
      {"/var/log/a.log", 2049, 1234, {1024, 0x0123456789abcdefull}, 99999},
      {"/var/log/\"odd\" name\n", 1, 2, {0, 0xcbf29ce484222325ull}, 0},
  };
  std::vector<FileRecord> back;
  ASSERT_TRUE(decodeState(encodeState(files), back).ok());
  EXPECT_EQ(back, files);
  ASSERT_TRUE(decodeState(encodeState({}), back).ok());
  EXPECT_TRUE(back.empty());

  const std::string good = encodeState(files);
  struct Case {
    std::string name, text;
  } bad[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"not JSON", "garbage\x01\x02"},
      {"array", "[]"},
      {"no version", R"({"files":[]})"},
      {"another version", R"({"version":2,"files":[]})"},
      {"no files", R"({"version":1})"},
      {"entry lacks offset",
       R"({"version":1,"files":[{"path":"/a","dev":1,"inode":2,"head_len":0,"head_hash":"0000000000000000"}]})"},
      {"negative offset",
       R"({"version":1,"files":[{"path":"/a","dev":1,"inode":2,"head_len":0,"head_hash":"0000000000000000","offset":-1}]})"},
      {"long head",
       R"({"version":1,"files":[{"path":"/a","dev":1,"inode":2,"head_len":1025,"head_hash":"0000000000000000","offset":1}]})"},
      {"bad hash",
       R"({"version":1,"files":[{"path":"/a","dev":1,"inode":2,"head_len":0,"head_hash":"xyz","offset":1}]})"},
      {"string inode",
       R"({"version":1,"files":[{"path":"/a","dev":1,"inode":"2","head_len":0,"head_hash":"0000000000000000","offset":1}]})"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    Status s = decodeState(c.text, back);
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(s.message().empty());
    EXPECT_TRUE(back.empty());
  }
}

TEST(StateFile, LoadOutcomes) {
  TempDir dir;
  std::vector<FileRecord> recs = {{"/x", 1, 2, {3, 4}, 5}};
  std::vector<FileRecord> got;
  std::string reason;

  EXPECT_EQ(loadStateFile(dir.file("none.json"), got, reason), LoadOutcome::kMissing);

  ASSERT_TRUE(writeStateFile(dir.file("s.json"), recs).ok());
  EXPECT_EQ(loadStateFile(dir.file("s.json"), got, reason), LoadOutcome::kLoaded);
  EXPECT_EQ(got, recs);

  const std::string text = ReadFile(dir.file("s.json"));
  struct Case {
    std::string name;
    std::function<std::string()> make;  // returns the path to load
  } cases[] = {
      {"a directory", [&] { return dir.path(); }},
      {"empty",
       [&] {
         WriteFile(dir.file("e.json"), "");
         return dir.file("e.json");
       }},
      {"truncated",
       [&] {
         WriteFile(dir.file("t.json"), text.substr(0, text.size() - 5));
         return dir.file("t.json");
       }},
      {"corrupt",
       [&] {
         WriteFile(dir.file("c.json"),
                   "\x7f"
                   "ELF....");
         return dir.file("c.json");
       }},
      {"unreadable (under a file)", [&] { return dir.file("s.json") + "/x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reason.clear();
    EXPECT_EQ(loadStateFile(c.make(), got, reason), LoadOutcome::kUnusable);
    EXPECT_FALSE(reason.empty());
    EXPECT_TRUE(got.empty());
  }
}

TEST(StateFile, WriteIsAtomicAndFailuresLeaveTheOldOne) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  ASSERT_TRUE(writeStateFile(path, {{"/a", 1, 2, {0, 0}, 10}}).ok());
  ASSERT_TRUE(writeStateFile(path, {{"/a", 1, 2, {0, 0}, 20}}).ok());
  std::vector<FileRecord> got;
  std::string reason;
  ASSERT_EQ(loadStateFile(path, got, reason), LoadOutcome::kLoaded);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Offset, 20);
  // Only the state file is left: no temporary file beside it.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  // A directory in the way and a missing directory: errors naming the problem.
  std::filesystem::create_directory(dir.file("taken"));
  Status s = writeStateFile(dir.file("taken"), {});
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(s.message().empty());
  s = writeStateFile(dir.file("missing/state.json"), {});
  EXPECT_FALSE(s.ok());
}

// A full file system, on a tmpfs of 64 KiB; skipped where mounting is not
// permitted.
TEST(StateFile, FullFileSystem) {
  TempDir dir;
  const std::string mnt = dir.file("small");
  std::filesystem::create_directory(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string path = mnt + "/state.json";
  ASSERT_TRUE(writeStateFile(path, {{"/a", 1, 2, {0, 0}, 10}}).ok());
  // Fill it up.
  {
    int fd = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  std::vector<FileRecord> many(500, FileRecord{std::string(100, 'p'), 1, 2, {0, 0}, 30});
  Status s = writeStateFile(path, many);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("No space"), std::string::npos) << s.message();
  // The last good state file is still there, whole.
  std::vector<FileRecord> got;
  std::string reason;
  ASSERT_EQ(loadStateFile(path, got, reason), LoadOutcome::kLoaded) << reason;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Offset, 10);
}

TEST(Positions, MatchingAtStart) {
  TempDir dir;
  const std::string a = dir.file("a.log"), b = dir.file("b.log"), c = dir.file("c.log");
  WriteFile(a, "line one\nline two\n");
  WriteFile(b, "other file\n");
  WriteFile(c, "third\n");
  FileRecord ra = RecordOf(a, 9);
  FileRecord rb = RecordOf(b, 11);
  FileRecord stale = RecordOf(c, 6);
  stale.Head.Hash ^= 1;  // the same inode, other first bytes: a reused inode
  FileRecord tooLong = RecordOf(c, 6);
  tooLong.Path = dir.file("d.log");
  tooLong.Offset = 100;

  {
    Positions book({ra, rb, stale});
    Opened fa(a), fb(b), fc(c);
    EXPECT_EQ(fa.Open(book, a, 18), 9) << "same file: continues whatever the reader wanted";
    EXPECT_EQ(fb.Open(book, b, 0), 11);
    EXPECT_EQ(fc.Open(book, c, 6), 0) << "a reused inode is read from its beginning";
  }
  {
    // Renamed while down: b's file is now at a followed path of its own.
    std::filesystem::rename(b, dir.file("b.log.1"));
    WriteFile(b, "new b\n");
    Positions book({ra, rb});
    Opened nb(b), old(dir.file("b.log.1"));
    EXPECT_EQ(nb.Open(book, b, 6), 0) << "another file at a recorded path took it since";
    EXPECT_EQ(old.Open(book, dir.file("b.log.1"), 11), 11) << "found by identity";
    Opened again(dir.file("b.log.1"));
    EXPECT_EQ(again.Open(book, dir.file("b.log.1"), 7), 7) << "a record is used once";
  }
  {
    // Shorter than the recorded offset: not the same file any more.
    Positions book({tooLong});
    Opened fc(c);
    EXPECT_EQ(fc.Open(book, tooLong.Path, 3), 0);
  }
  {
    // Copied and truncated while down: the copy carries on from the record,
    // the truncated file starts over. A copy beside an intact original is a
    // copy: the original keeps its record.
    const std::string big = dir.file("big.log");
    std::string text;
    for (int i = 0; i < 100; ++i) text += "line number " + std::to_string(i) + " of the big file\n";
    WriteFile(big, text);
    FileRecord rbig = RecordOf(big, 2000);
    std::filesystem::copy_file(big, dir.file("backup.log"));
    {
      Positions book({rbig});
      Opened copy(dir.file("backup.log"));
      EXPECT_EQ(copy.Open(book, dir.file("backup.log"), 0), 0) << "the original is still there";
      Opened orig(big);
      EXPECT_EQ(orig.Open(book, big, 0), 2000);
    }
    std::filesystem::copy_file(big, big + ".1");
    ASSERT_EQ(::truncate(big.c_str(), 0), 0);
    AppendFile(big, "after the truncation\n");
    Positions book({rbig});
    Opened fresh(big), copy(big + ".1");
    EXPECT_EQ(fresh.Open(book, big, 21), 0);
    EXPECT_EQ(copy.Open(book, big + ".1", 0), 2000);
  }
  {
    // A path the state file does not know: as the reader wanted.
    Positions book({ra});
    Opened fc(c);
    EXPECT_EQ(fc.Open(book, c, 6), 6);
    EXPECT_EQ(fc.Open(book, c, 0), 0);
  }
}

TEST(Positions, CountedDroppedAndClosed) {
  TempDir dir;
  const std::string a = dir.file("a.log");
  WriteFile(a, "0123456789\n");
  Positions book;
  Opened fa(a);
  uint32_t s = 0;
  fa.Open(book, a, 0, &s);
  auto offsetOf = [&]() -> int64_t {
    for (const auto& r : book.Records())
      if (r.Path == a) return r.Offset;
    return -1;
  };
  EXPECT_EQ(offsetOf(), 0);

  // Three sent, two counted.
  book.Sending(s, 3);
  std::vector<LinePos> tags = {{s, 10}, {s, 20}};
  book.Counted(tags);
  EXPECT_EQ(offsetOf(), 20);
  // A drop behind a line still queued does not pass it...
  book.Sending(s, 1);
  book.Dropped(s, 1, 40);
  EXPECT_EQ(offsetOf(), 20);
  // ...until that line is counted.
  tags = {{s, 30}};
  book.Counted(tags);
  EXPECT_EQ(offsetOf(), 40);
  // A drop with nothing queued counts at once.
  book.Sending(s, 2);
  book.Dropped(s, 2, 60);
  EXPECT_EQ(offsetOf(), 60);
  // Lines not sent after all leave the position where it is.
  book.Sending(s, 1);
  book.Unsent(s, 1);
  EXPECT_EQ(offsetOf(), 60);

  // A closed file stays recorded while lines of it are queued.
  book.Sending(s, 1);
  book.Close(s);
  EXPECT_EQ(book.Records().size(), 1u);
  tags = {{s, 70}};
  book.Counted(tags);
  EXPECT_TRUE(book.Records().empty());

  // Truncated in place: starts over from the new offset, first bytes taken anew.
  Opened fb(a);
  fb.Open(book, a, 11, &s);
  book.Restart(s, 0);
  EXPECT_EQ(offsetOf(), 0);
  book.Grow(s, fb.fd, 11);
  auto recs = book.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Head.Length, 11);
}

TEST(Positions, FingerprintGrowsToItsLimit) {
  TempDir dir;
  const std::string a = dir.file("a.log");
  WriteFile(a, "ab\n");
  Positions book;
  Opened f(a);
  uint32_t s = 0;
  f.Open(book, a, 0, &s);
  EXPECT_EQ(book.Records()[0].Head.Length, 3);
  AppendFile(a, std::string(2000, 'x') + "\n");
  book.Grow(s, f.fd, 2004);
  EXPECT_EQ(book.Records()[0].Head.Length, kFingerprintBytes);
  EXPECT_EQ(book.Records()[0].Head, fingerprintOf(f.fd, 5000));
}

TEST(StateWriter, LogsEachFailureOnceAndTheRecovery) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  std::filesystem::create_directory(path);  // in the way
  Positions book;
  std::vector<std::string> logs;
  StateWriter w(path, book, [&](std::string_view m) { logs.emplace_back(m); });
  w.Write();
  w.Write();
  w.Write();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("state file " + path + ": "), std::string::npos) << logs[0];
  std::filesystem::remove(path);
  w.Write();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[1].find("written again"), std::string::npos) << logs[1];
  std::vector<FileRecord> got;
  std::string reason;
  EXPECT_EQ(loadStateFile(path, got, reason), LoadOutcome::kLoaded);
}

// A turn's block holds runs of several files; the queue's room ends inside the
// first run. The taken lines keep their order and positions, the rest are
// dropped and counted, and each file's record passes its dropped lines.
TEST(LineFeed, ABlockSplitAtTheRoomDropsTheRestOfEachFile) {
  auto metrics = NewMetrics(SeriesWindow{});
  TempDir dir;
  WriteFile(dir.file("a"), "a1\na2\na3\n");
  WriteFile(dir.file("b"), "b1\nb2\n");
  Opened fa(dir.file("a")), fb(dir.file("b"));
  Positions book;
  uint32_t sa = 0, sb = 0;
  fa.Open(book, dir.file("a"), 0, &sa);
  fb.Open(book, dir.file("b"), 0, &sb);
  LineQueue q(2);
  LineFeed feed({&q, metrics.get(), &book, false, {}});
  LineBlock block;
  block.Append("a1", {sa, 3});
  block.Append("a2", {sa, 6});
  block.Append("a3", {sa, 9});
  block.Append("b1", {sb, 3});
  block.Append("b2", {sb, 6});
  feed.OfferBlock(block);
  EXPECT_TRUE(block.Empty());
  EXPECT_EQ(metrics->Snapshot("", "", "", 8).Counters["dropped_lines_total"], 3u);

  std::vector<LineBlock> got;
  ASSERT_EQ(q.Receive({}, got), RecvStatus::kItem);
  EXPECT_EQ(linesOf(got), (std::vector<std::string>{"a1", "a2"}));
  const std::vector<LinePos> tags = posOf(got);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].Slot, sa);
  EXPECT_EQ(tags[1].End, 6);
  book.Counted(tags);
  std::map<std::string, int64_t> offsets;
  for (const FileRecord& r : book.Records()) offsets[r.Path] = r.Offset;
  EXPECT_EQ(offsets[dir.file("a")], 9) << "a3 was dropped: its record passes it";
  EXPECT_EQ(offsets[dir.file("b")], 6) << "b's lines were all dropped";
}

TEST(LineFeed, DropCountsAndPauseWaits) {
  auto metrics = NewMetrics(SeriesWindow{});
  auto dropped = [&] {
    auto s = metrics->Snapshot("", "", "", 8);
    auto it = s.Counters.find("dropped_lines_total");
    return it == s.Counters.end() ? uint64_t{0} : it->second;
  };
  TempDir dir;
  WriteFile(dir.file("a"), "x\n");
  Opened fa(dir.file("a"));
  {
    // Drop: what does not fit is counted as dropped, and counts as counted.
    LineQueue q(2);
    Positions book;
    uint32_t s = 0;
    fa.Open(book, dir.file("a"), 0, &s);
    LineFeed feed({&q, metrics.get(), &book, false, {}});
    LineBlock lines;
    lines.Append("a", {s, 2});
    lines.Append("b", {s, 4});
    lines.Append("c", {s, 6});
    feed.OfferBlock(lines);
    EXPECT_EQ(q.Size(), 2u);
    EXPECT_EQ(dropped(), 1u);
    std::vector<LineBlock> got;
    ASSERT_EQ(q.Receive({}, got), RecvStatus::kItem);
    const std::vector<std::string> taken = linesOf(got);
    EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));
    const std::vector<LinePos> tags = posOf(got);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[1].End, 4);
    book.Counted(tags);
    EXPECT_EQ(book.Records()[0].Offset, 6);
  }
  {
    // Pause: the producer waits for room, in order, and nothing is dropped.
    LineQueue q(2);
    std::stop_source stop;
    LineFeed feed({&q, metrics.get(), nullptr, true, stop.get_token()});
    std::vector<std::string> got;
    std::thread producer([&] {
      LineBlock lines;
      for (int i = 0; i < 100; ++i) lines.Append(std::to_string(i), {0, i});
      feed.OfferBlock(lines);
    });
    while (got.size() < 100) {
      std::vector<LineBlock> bulk;
      ASSERT_EQ(q.Receive({}, bulk, std::chrono::steady_clock::now() + 10s), RecvStatus::kItem);
      for (const std::string& l : linesOf(bulk)) got.push_back(l);
    }
    producer.join();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], std::to_string(i));
    EXPECT_EQ(dropped(), 1u);
  }
  {
    // Pause: a stop ends the wait at once; the line waiting is neither counted
    // nor dropped, and its position is not passed.
    LineQueue q(1);
    std::stop_source stop;
    Positions book;
    uint32_t s = 0;
    fa.Open(book, dir.file("a"), 0, &s);
    LineFeed feed({&q, metrics.get(), &book, true, stop.get_token()});
    std::string first = "first";
    feed.Offer(first, {s, 6});
    std::atomic<bool> returned{false};
    std::thread producer([&] {
      std::string second = "second";
      feed.Offer(second, {s, 13});
      returned = true;
    });
    std::this_thread::sleep_for(20ms);  // gives the producer time to block; not a synchronisation
    EXPECT_FALSE(returned);
    stop.request_stop();
    EXPECT_TRUE(WaitFor([&] { return returned.load(); }, 2s));
    producer.join();
    EXPECT_EQ(q.Size(), 1u);
    EXPECT_EQ(dropped(), 1u);
    std::vector<LinePos> tags = {{s, 6}};
    book.Counted(tags);
    EXPECT_EQ(book.Records()[0].Offset, 6);
  }
}

}  // namespace
}  // namespace quellan
