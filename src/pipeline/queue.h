// A bounded first-in first-out queue between pipeline tasks (the batch queue:
// the aggregator's payloads for the sender). Offer never waits: a full or
// closed queue refuses the item, and the producer decides what a refusal
// costs. OfferWait waits for room or the stop token. The one consumer waits on
// items, close, the stop token or a deadline, and takes many items in one lock
// hold. The line queue (line_queue.h) is a queue of its own, of blocks of
// lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <vector>

namespace quellan {

enum class RecvStatus {
  kItem,     // at least one item was taken
  kClosed,   // the queue is closed and empty
  kStopped,  // the token was stopped
  kTimeout,  // the deadline passed
};

template <class T>
class BoundedQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // A capacity below 1 is raised to 1.
  explicit BoundedQueue(std::size_t capacity) : cap(capacity < 1 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t Capacity() const { return cap; }

  // Never waits. Refused (false) when the queue is full or closed; a refused
  // item is left untouched in `item`.
  bool Offer(T& item) {
    {
      std::lock_guard lock(mu);
      if (closed || items.size() >= cap) return false;
      items.push_back(std::move(item));
      if (!wakesConsumer()) return true;
    }
    cv.notify_all();
    return true;
  }
  bool Offer(T&& item) { return Offer(item); }

  // Waits for room; false when the queue is closed or the token is stopped first.
  bool OfferWait(T& item, std::stop_token token) {
    std::unique_lock lock(mu);
    ++producersWaiting;
    bool room = cv.wait(lock, token, [&] { return closed || items.size() < cap; });
    --producersWaiting;
    if (!room || closed) return false;
    items.push_back(std::move(item));
    lock.unlock();
    cv.notify_all();
    return true;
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

  // Moves up to `max` items (at least one) into `out` in queue order, waiting
  // until there is an item, the queue is closed and empty, the token is stopped
  // or `deadline` passes. When several are ready at once, none has priority.
  RecvStatus ReceiveBulk(std::stop_token token, std::vector<T>& out, std::size_t max,
                         Clock::time_point deadline = Clock::time_point::max()) {
    std::unique_lock lock(mu);
    consumerWaiting = true;
    if (deadline == Clock::time_point::max()) {
      cv.wait(lock, token, [&] { return !items.empty() || closed; });
    } else {
      cv.wait_until(lock, token, deadline, [&] { return !items.empty() || closed; });
    }
    consumerWaiting = false;
    if (!items.empty() && !token.stop_requested()) {
      std::size_t n = items.size() < max ? items.size() : max;
      bool wasFull = items.size() >= cap;
      if (n == items.size() && out.empty()) {
        // Taking everything: the storage changes hands and nothing is moved.
        out.swap(items);
      } else {
        out.insert(out.end(), std::make_move_iterator(items.begin()),
                   std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(n)));
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
      }
      bool wake = wasFull && producersWaiting > 0;
      lock.unlock();
      if (wake) cv.notify_all();
      return RecvStatus::kItem;
    }
    if (token.stop_requested()) return RecvStatus::kStopped;
    if (closed && items.empty()) return RecvStatus::kClosed;
    return RecvStatus::kTimeout;
  }

  // One item at a time; same waiting rules as ReceiveBulk.
  RecvStatus Receive(std::stop_token token, T& out,
                     Clock::time_point deadline = Clock::time_point::max()) {
    std::vector<T> one;
    one.reserve(1);
    RecvStatus st = ReceiveBulk(token, one, 1, deadline);
    if (st == RecvStatus::kItem) out = std::move(one.front());
    return st;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu);
    return items.size();
  }

 private:
  // After a push, under mu. A waiting consumer found the queue empty, so the
  // first item wakes it; the items that follow before it runs would only make
  // it fight the producer for the lock, and it takes them all at once.
  bool wakesConsumer() const { return consumerWaiting && items.size() == 1; }

  const std::size_t cap;
  mutable std::mutex mu;
  std::condition_variable_any cv;
  // A vector, so that a consumer taking everything swaps storage with the
  // queue.
  std::vector<T> items;          // guarded by mu
  bool closed = false;           // guarded by mu
  bool consumerWaiting = false;  // guarded by mu
  int producersWaiting = 0;      // guarded by mu
};

// Where a line of the line queue ended in its file: the slot of the file in
// the book of positions (state.h), and the byte offset just past the line's
// line feed. kNone for a line that no position depends on. Source: the index
// of the source its file counts toward (0: the one with no labels); it fits
// in the padding, so the tag stays 16 bytes.
struct LinePos {
  static constexpr uint32_t kNone = 0xffffffffu;
  uint32_t Slot = kNone;
  int64_t End = 0;
  uint16_t Source = 0;
};

}  // namespace quellan
