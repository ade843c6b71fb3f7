// The line queue between the reader and the aggregator. Lines travel in
// blocks: one buffer of bytes with where each line ends, and beside each line
// where it ended in its file. A block is a turn's lines of many files, runs of
// one file after another, so that handing on a line is a copy into a buffer
// the reader already holds, not a string of its own that the aggregator's CPU
// last touched. Room and length are counted in lines.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/queue.h"

namespace quellan {

// Lines in one buffer: line i is Bytes[Ends[i-1], Ends[i]) (from 0 for the
// first), without its line feed; Pos[i] is where it ended in its file.
struct LineBlock {
  std::string Bytes;
  std::vector<uint32_t> Ends;
  std::vector<LinePos> Pos;

  std::size_t Size() const { return Ends.size(); }
  bool Empty() const { return Ends.empty(); }
  std::string_view Line(std::size_t i) const {
    const uint32_t b = i == 0 ? 0 : Ends[i - 1];
    return std::string_view(Bytes).substr(b, Ends[i] - b);
  }
  void Append(std::string_view line, LinePos pos) {
    Bytes.append(line);
    Ends.push_back(static_cast<uint32_t>(Bytes.size()));
    Pos.push_back(pos);
  }
  // Appends the first n lines of `o`.
  void AppendFront(const LineBlock& o, std::size_t n) {
    const uint32_t base = static_cast<uint32_t>(Bytes.size());
    const uint32_t len = n == 0 ? 0 : o.Ends[n - 1];
    Bytes.append(o.Bytes, 0, len);
    for (std::size_t i = 0; i < n; ++i) Ends.push_back(base + o.Ends[i]);
    Pos.insert(Pos.end(), o.Pos.begin(), o.Pos.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Removes the first n lines.
  void DropFront(std::size_t n) {
    if (n == 0) return;
    if (n >= Size()) {
      Clear();
      return;
    }
    const uint32_t cut = Ends[n - 1];
    Bytes.erase(0, cut);
    Ends.erase(Ends.begin(), Ends.begin() + static_cast<std::ptrdiff_t>(n));
    for (uint32_t& e : Ends) e -= cut;
    Pos.erase(Pos.begin(), Pos.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Empties the block and keeps its storage.
  void Clear() {
    Bytes.clear();
    Ends.clear();
    Pos.clear();
  }
};

class LineQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // A block whose buffers grew past these is freed when spent, not reused.
  static constexpr std::size_t kMaxRecycledBytes = 1u << 20;
  static constexpr std::size_t kMaxRecycledLines = 16384;
  // Spent blocks kept for reuse.
  static constexpr std::size_t kMaxSpare = 4;

  // Room for `capacity` lines; below 1 is raised to 1.
  explicit LineQueue(std::size_t capacity) : cap(capacity < 1 ? 1 : capacity) {}
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // In lines.
  std::size_t Capacity() const { return cap; }
  std::size_t Size() const {
    std::lock_guard lock(mu);
    return len;
  }

  // Never waits. Takes the leading lines of `block` that there is room for, in
  // order, and returns how many; none when the queue is closed. The refused
  // lines stay in `block`; when all were taken it holds an emptied spent block
  // to reuse. A producer that woke the consumer gives up its CPU once.
  std::size_t Offer(LineBlock& block) {
    bool wake = false;
    std::size_t taken = 0;
    {
      std::lock_guard lock(mu);
      taken = push(block, block.Size(), wake);
    }
    if (taken > 0 && !block.Empty()) block.DropFront(taken);
    if (wake) handOver();
    return taken;
  }

  // One line, never waiting; false when the queue is full or closed.
  bool Offer(std::string_view line, LinePos pos = {}) {
    LineBlock b;
    b.Append(line, pos);
    return Offer(b) == 1;
  }

  // As Offer, but waits for room until every line is taken, the queue is
  // closed or the token is stopped; returns how many were taken. Lines of one
  // producer keep their order.
  std::size_t OfferWait(LineBlock& block, std::stop_token token) {
    const std::size_t want = block.Size();
    std::size_t total = 0;
    std::unique_lock lock(mu);
    for (;;) {
      bool wake = false;
      const std::size_t n = push(block, want - total, wake);
      total += n;
      if (n > 0 && total < want) block.DropFront(n);
      if (wake) {
        lock.unlock();
        handOver();
        lock.lock();
      }
      if (total >= want || closed) return total;
      ++producersWaiting;
      bool room = cv.wait(lock, token, [&] { return closed || len < cap; });
      --producersWaiting;
      if (!room) return total;
    }
  }

  // Done once, after every producer has returned. The consumer still receives
  // what is left, then kClosed.
  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }

  // Moves every queued block into `out` (which should be empty), waiting until
  // there is a line, the queue is closed and empty, the token is stopped or
  // `deadline` passes.
  RecvStatus Receive(std::stop_token token, std::vector<LineBlock>& out,
                     Clock::time_point deadline = Clock::time_point::max()) {
    std::unique_lock lock(mu);
    consumerWaiting = true;
    if (deadline == Clock::time_point::max()) {
      cv.wait(lock, token, [&] { return len > 0 || closed; });
    } else {
      cv.wait_until(lock, token, deadline, [&] { return len > 0 || closed; });
    }
    consumerWaiting = false;
    if (len > 0 && !token.stop_requested()) {
      const bool wasFull = len >= cap;
      if (out.empty()) {
        out.swap(blocks);
      } else {
        for (auto& b : blocks) out.push_back(std::move(b));
        blocks.clear();
      }
      len = 0;
      const bool wake = wasFull && producersWaiting > 0;
      lock.unlock();
      if (wake) cv.notify_all();
      return RecvStatus::kItem;
    }
    if (token.stop_requested()) return RecvStatus::kStopped;
    if (closed && len == 0) return RecvStatus::kClosed;
    return RecvStatus::kTimeout;
  }

  // Consumer side: the blocks of `spent` are done with; a few are kept for the
  // producers, a block grown large is freed. `spent` is left empty.
  void Recycle(std::vector<LineBlock>& spent) {
    std::size_t keep = 0;
    for (auto& b : spent) {
      if (keep >= kMaxSpare) break;
      if (b.Bytes.capacity() > kMaxRecycledBytes || b.Ends.capacity() > kMaxRecycledLines) continue;
      if (keep != static_cast<std::size_t>(&b - spent.data())) spent[keep] = std::move(b);
      ++keep;
    }
    spent.resize(keep);
    {
      std::lock_guard lock(mu);
      for (auto& b : spent) {
        if (spare.size() >= kMaxSpare) break;
        spare.push_back(std::move(b));
      }
    }
    spent.clear();
  }

 private:
  // Not under mu: wakes the waiting consumer and lets it run at once. The
  // scheduler may queue the woken consumer on the producer's CPU, where it
  // waits until the producer blocks or its time slice ends; a reader that goes
  // on reading the rest of a turn then holds it off for milliseconds while the
  // queue fills, and lines are dropped that the consumer, running, would have
  // made room for. Yielding once costs a system call per wake-up.
  void handOver() {
    cv.notify_all();
    sched_yield();
  }

  // Under mu: takes up to `limit` leading lines of `block` that fit. All of it
  // moves in whole, and `block` gets a spent one; part of it is copied into a
  // block of the queue's and left for the caller to drop from `block`.
  std::size_t push(LineBlock& block, std::size_t limit, bool& wake) {
    if (closed || len >= cap) return 0;
    const std::size_t n = std::min({cap - len, block.Size(), limit});
    if (n == 0) return 0;
    const bool wasEmpty = len == 0;
    if (n == block.Size()) {
      blocks.push_back(std::move(block));
      if (!spare.empty()) {
        block = std::move(spare.back());
        spare.pop_back();
      }
      block.Clear();
    } else {
      LineBlock part;
      if (!spare.empty()) {
        part = std::move(spare.back());
        spare.pop_back();
        part.Clear();
      }
      part.AppendFront(block, n);
      blocks.push_back(std::move(part));
    }
    len += n;
    if (wasEmpty && consumerWaiting) wake = true;
    return n;
  }

  const std::size_t cap;
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::vector<LineBlock> blocks;  // guarded by mu
  std::vector<LineBlock> spare;   // guarded by mu
  std::size_t len = 0;            // guarded by mu; lines in `blocks`
  bool closed = false;            // guarded by mu
  bool consumerWaiting = false;   // guarded by mu
  int producersWaiting = 0;       // guarded by mu
};

}  // namespace quellan
