// The line queue carries blocks of lines but counts its room in lines: a block
// that does not fit whole is split at the room, and spent blocks come back to
// the producer for reuse, within a bound.
#include "pipeline/line_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "line_blocks.h"

namespace quellan {
namespace {

using namespace std::chrono_literals;
using quellan::testing::linesOf;
using quellan::testing::posOf;

// Builds a block whose End values grow by each line's length plus one, starting from firstEnd.
// With {"a", "bb", "ccc"} and 100 they are 102, 105 and 109, so an End tells which line it belongs
// to and a lost or swapped position shows.
LineBlock blockOf(const std::vector<std::string>& lines, int64_t firstEnd) {
  LineBlock b;
  int64_t end = firstEnd;
  for (const auto& l : lines) {
    end += static_cast<int64_t>(l.size()) + 1;
    b.Append(l, LinePos{7, end, 1});
  }
  return b;
}

std::vector<int64_t> endsOf(const std::vector<LinePos>& pos) {
  std::vector<int64_t> out;
  for (const auto& p : pos) out.push_back(p.End);
  return out;
}

// Offer moves lines from the given block into the queue until the room is used up and returns how
// many it took. With a capacity of 4 and 2 lines queued, four offered lines are split 2 and 2.
TEST(LineQueue, ABlockIsTakenUpToTheRoomInLinesAndTheRestStaysInOrder) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::vector<std::string> before;  // queued first, one block
    std::vector<std::string> offered;
    bool closed;
    std::size_t taken;
  } cases[] = {
      {"fits whole", 5, {"q"}, {"a", "bb", "ccc"}, false, 3},
      {"split at the room", 4, {"q", "r"}, {"a", "", "ccc", "dddd"}, false, 2},
      {"room for one", 3, {"q", "r"}, {"a", "bb"}, false, 1},
      {"full", 2, {"q", "r"}, {"a"}, false, 0},
      {"closed", 8, {}, {"a", "bb"}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineQueue q(c.cap);
    if (!c.before.empty()) {
      LineBlock pre = blockOf(c.before, 0);
      ASSERT_EQ(q.Offer(pre), c.before.size());
    }
    if (c.closed) q.Close();
    // Starts at 100, far above the ends of the lines queued before, so that positions of the two
    // blocks cannot be mistaken for each other.
    LineBlock b = blockOf(c.offered, 100);
    // Copied before the offer, which removes the taken lines and their positions from b.
    const std::vector<int64_t> allEnds = endsOf(b.Pos);
    EXPECT_EQ(q.Offer(b), c.taken);
    EXPECT_EQ(q.Size(), c.before.size() + c.taken);
    EXPECT_EQ(q.Capacity(), c.cap);

    // The refused lines stay in the producer's block with their positions.
    const std::vector<std::string> rest(c.offered.begin() + static_cast<std::ptrdiff_t>(c.taken),
                                        c.offered.end());
    EXPECT_EQ(linesOf({b}), rest);
    EXPECT_EQ(endsOf(b.Pos), std::vector<int64_t>(allEnds.begin() + static_cast<std::ptrdiff_t>(c.taken),
                                                  allEnds.end()));

    std::vector<LineBlock> got;
    // With nothing queued there is no item to compare: a closed and empty queue answers kClosed.
    if (c.before.empty() && c.taken == 0) {
      if (!c.closed) q.Close();
      EXPECT_EQ(q.Receive({}, got), RecvStatus::kClosed);
      continue;
    }
    ASSERT_EQ(q.Receive({}, got), RecvStatus::kItem);
    std::vector<std::string> want = c.before;
    want.insert(want.end(), c.offered.begin(), c.offered.begin() + static_cast<std::ptrdiff_t>(c.taken));
    EXPECT_EQ(linesOf(got), want);
    std::vector<int64_t> wantEnds = endsOf(blockOf(c.before, 0).Pos);
    wantEnds.insert(wantEnds.end(), allEnds.begin(), allEnds.begin() + static_cast<std::ptrdiff_t>(c.taken));
    EXPECT_EQ(endsOf(posOf(got)), wantEnds);
    EXPECT_EQ(q.Size(), 0u);
  }
}

// One offer of 200 lines has to pass through room for three, so OfferWait must take a piece, wait
// for the receiver and go on.
TEST(LineQueue, AWaitingOfferIsTakenInPiecesInOrderNeverPastTheRoom) {
  LineQueue q(3);
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) lines.push_back("line " + std::to_string(i));
  std::size_t taken = 0;
  std::thread producer([&] {
    LineBlock b = blockOf(lines, 0);
    // taken is written on this thread and read after join, which orders the two.
    taken = q.OfferWait(b, {});
  });
  std::vector<std::string> got;
  std::vector<LinePos> pos;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (got.size() < lines.size() && std::chrono::steady_clock::now() < deadline) {
    std::vector<LineBlock> bulk;
    if (q.Receive({}, bulk, deadline) != RecvStatus::kItem) break;
    EXPECT_LE(linesOf(bulk).size(), q.Capacity());
    for (const auto& l : linesOf(bulk)) got.push_back(l);
    for (const auto& p : posOf(bulk)) pos.push_back(p);
    q.Recycle(bulk);
  }
  producer.join();
  EXPECT_EQ(taken, lines.size());
  EXPECT_EQ(got, lines);
  // The producer's block is gone with its thread, so the expected positions are built afresh from
  // the same lines.
  EXPECT_EQ(endsOf(pos), endsOf(blockOf(lines, 0).Pos));
}

TEST(LineQueue, AStopEndsAWaitingOfferWithTheRestLeftInTheBlock) {
  LineQueue q(2);
  std::stop_source stop;
  LineBlock b = blockOf({"a", "b", "c", "d"}, 0);
  std::thread stopper([&] {
    // Stops once the producer has filled the queue and must wait.
    while (q.Size() < 2) std::this_thread::yield();
    stop.request_stop();
  });
  // Two of four lines fit. The offer then waits for room that does not come, since nothing
  // receives, and the stop is what makes it return, with the count taken so far.
  EXPECT_EQ(q.OfferWait(b, stop.get_token()), 2u);
  stopper.join();
  EXPECT_EQ(linesOf({b}), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(q.Size(), 2u);
}

TEST(LineQueue, SpentBlocksReturnEmptiedAndALargeOneIsFreed) {
  LineQueue q(100);
  LineBlock b = blockOf({std::string(3000, 'x')}, 0);
  ASSERT_EQ(q.Offer(b), 1u);
  EXPECT_TRUE(b.Empty());  // nothing spent yet
  std::vector<LineBlock> got;
  ASSERT_EQ(q.Receive({}, got), RecvStatus::kItem);
  q.Recycle(got);
  EXPECT_TRUE(got.empty());

  b.Append("next", LinePos{});
  // The offer hands the filled storage to the queue and leaves b with the block recycled above,
  // emptied but still with room for 3000 bytes.
  ASSERT_EQ(q.Offer(b), 1u);
  EXPECT_TRUE(b.Empty()) << "a spent block must not carry its old lines";
  EXPECT_TRUE(b.Pos.empty());
  EXPECT_GE(b.Bytes.capacity(), 3000u) << "the spent block's storage comes back";

  // A block grown past the bound is freed, not kept for the producers.
  LineBlock big;
  big.Append(std::string(LineQueue::kMaxRecycledBytes + 1, 'y'), LinePos{});
  ASSERT_EQ(q.Offer(big), 1u);
  got.clear();
  ASSERT_EQ(q.Receive({}, got), RecvStatus::kItem);
  ASSERT_EQ(linesOf(got).size(), 2u);
  EXPECT_EQ(linesOf(got)[0], "next");
  q.Recycle(got);
  // Two blocks were just recycled; three offers are enough to bring back either one, so a kept
  // large block would show up here by its capacity.
  for (int i = 0; i < 3; ++i) {
    LineBlock one = blockOf({"z"}, 0);
    ASSERT_EQ(q.Offer(one), 1u);
    EXPECT_LE(one.Bytes.capacity(), LineQueue::kMaxRecycledBytes);
  }
}

}  // namespace
}  // namespace quellan
