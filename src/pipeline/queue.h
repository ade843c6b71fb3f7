// A bounded first-in first-out queue between pipeline tasks. Offer and
// OfferRecycling never wait: a full or closed queue refuses the item, and the
// producer decides what a refusal costs. OfferWait waits for room or the stop
// token. The one consumer waits on items, close, the stop token or a deadline,
// takes many items in one lock hold, and can hand spent storage back.
//
// A queue may carry a small fixed tag beside each item. Tags live in a vector
// of their own, parallel to the items, so a recycled item stays a plain string
// and a tag costs no allocation once the vectors have grown. The line queue
// (line_queue.h) is a queue of its own, of blocks of lines.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

namespace quellan {

enum class RecvStatus {
  kItem,     // at least one item was taken
  kClosed,   // the queue is closed and empty
  kStopped,  // the token was stopped
  kTimeout,  // the deadline passed
};

// The tag of a queue that carries none.
struct NoTag {};

template <class T, class Tag = NoTag>
class BoundedQueue {
  static constexpr bool kTagged = !std::is_same_v<Tag, NoTag>;

 public:
  using Clock = std::chrono::steady_clock;

  // A capacity below 1 is raised to 1.
  explicit BoundedQueue(std::size_t capacity) : cap(capacity < 1 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t Capacity() const { return cap; }

  // Never waits. Refused (false) when the queue is full or closed; a refused
  // item is left untouched in `item`.
  bool Offer(T& item, const Tag& tag = Tag{}) {
    {
      std::lock_guard lock(mu);
      if (closed || items.size() >= cap) return false;
      items.push_back(std::move(item));
      pushTag(tag);
      if (!wakesConsumer()) return true;
    }
    cv.notify_all();
    return true;
  }
  bool Offer(T&& item) { return Offer(item); }

  // Offer that also hands storage back to the producer: once the queue has
  // taken `item`, `item` is emptied (clear()) and, when the consumer has given
  // storage back through Recycle, holds one of those spent items, so that a
  // producer refilling it allocates nothing. Refused like Offer.
  bool OfferRecycling(T& item, const Tag& tag = Tag{}) {
    {
      std::lock_guard lock(mu);
      if (closed || items.size() >= cap) return false;
      items.push_back(std::move(item));
      pushTag(tag);
      if (!spare.empty()) {
        item = std::move(spare.back());
        spare.pop_back();
      }
      item.clear();
      if (!wakesConsumer()) return true;
    }
    cv.notify_all();
    return true;
  }

  // Offers the items of `batch` in order under one lock hold, waking the
  // consumer at most once, and returns how many were taken: as many as there is
  // room for. The taken items leave `batch` (and their tags `tags`, when given,
  // which then holds one tag per item); the refused ones stay at its front, after
  // which the queue may append spent items given back through Recycle, each
  // emptied, for the producer to reuse. A producer that woke the consumer gives
  // up its CPU once (handOver).
  std::size_t OfferBatch(std::vector<T>& batch, std::vector<Tag>* tags = nullptr) {
    bool wake = false;
    std::size_t taken = 0;
    {
      std::lock_guard lock(mu);
      taken = pushBatch(batch, tags, wake);
    }
    if (wake) handOver();
    return taken;
  }

  // As OfferBatch, but waits for room until every item is taken, the queue is
  // closed or the token is stopped; returns how many were taken. Items of one
  // producer keep their order.
  std::size_t OfferBatchWait(std::vector<T>& batch, std::vector<Tag>* tags, std::stop_token token) {
    const std::size_t want = tags ? tags->size() : batch.size();
    std::size_t total = 0;
    std::unique_lock lock(mu);
    for (;;) {
      bool wake = false;
      total += pushBatch(batch, tags, wake, want - total);
      if (wake) {
        lock.unlock();
        handOver();
        lock.lock();
      }
      if (total >= want || closed) return total;
      ++producersWaiting;
      bool room = cv.wait(lock, token, [&] { return closed || items.size() < cap; });
      --producersWaiting;
      if (!room) return total;
    }
  }

  // Consumer side: the items of `spent` are done with; up to Capacity of them
  // are kept for OfferRecycling. `spent` is left empty.
  void Recycle(std::vector<T>& spent) {
    std::lock_guard lock(mu);
    // The larger of the two changes hands and only the smaller is moved, so
    // that the lock is held briefly while a pausing producer waits for it.
    if (spare.size() < spent.size()) spare.swap(spent);
    for (auto& x : spent) {
      if (spare.size() >= cap) break;
      spare.push_back(std::move(x));
    }
    if (spare.size() > cap) spare.resize(cap);
    spent.clear();
  }

  // Waits for room; false when the queue is closed or the token is stopped first.
  bool OfferWait(T& item, std::stop_token token, const Tag& tag = Tag{}) {
    std::unique_lock lock(mu);
    ++producersWaiting;
    bool room = cv.wait(lock, token, [&] { return closed || items.size() < cap; });
    --producersWaiting;
    if (!room || closed) return false;
    items.push_back(std::move(item));
    pushTag(tag);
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
    return ReceiveBulk(token, out, nullptr, max, deadline);
  }

  // As above; the taken items' tags are appended to `outTags` when it is set.
  RecvStatus ReceiveBulk(std::stop_token token, std::vector<T>& out, std::vector<Tag>* outTags,
                         std::size_t max, Clock::time_point deadline = Clock::time_point::max()) {
    std::unique_lock lock(mu);
    consumerWaiting = true;
    bool ready;
    if (deadline == Clock::time_point::max()) {
      ready = cv.wait(lock, token, [&] { return !items.empty() || closed; });
    } else {
      ready = cv.wait_until(lock, token, deadline, [&] { return !items.empty() || closed; });
    }
    consumerWaiting = false;
    if (!items.empty() && !token.stop_requested()) {
      std::size_t n = items.size() < max ? items.size() : max;
      bool wasFull = items.size() >= cap;
      if constexpr (kTagged) {
        if (outTags && n == tags.size() && outTags->empty()) {
          outTags->swap(tags);
        } else {
          if (outTags)
            outTags->insert(outTags->end(), tags.begin(),
                            tags.begin() + static_cast<std::ptrdiff_t>(n));
          tags.erase(tags.begin(), tags.begin() + static_cast<std::ptrdiff_t>(n));
        }
      }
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
    (void)ready;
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

  // Not under mu: wakes the waiting consumer of a batch and lets it run at once.
  // The scheduler may queue the woken consumer on the producer's CPU, where it
  // waits until the producer blocks or its time slice ends; a reader that goes
  // on reading the rest of a turn then holds it off for milliseconds while the
  // queue fills, and lines are dropped that the consumer, running, would have
  // made room for. Yielding once costs a system call per wake-up.
  void handOver() {
    cv.notify_all();
    sched_yield();
  }

  // Under mu: moves up to `limit` leading items of `batch` (and their tags) in,
  // then hands back spare storage. Returns the number taken.
  std::size_t pushBatch(std::vector<T>& batch, std::vector<Tag>* tags, bool& wake,
                        std::size_t limit = static_cast<std::size_t>(-1)) {
    if (closed || items.size() >= cap) return 0;
    const std::size_t have = tags ? tags->size() : batch.size();
    const std::size_t n = std::min({cap - items.size(), have, limit});
    if (n == 0) return 0;
    const bool wasEmpty = items.empty();
    const auto cut = static_cast<std::ptrdiff_t>(n);
    items.insert(items.end(), std::make_move_iterator(batch.begin()),
                 std::make_move_iterator(batch.begin() + cut));
    batch.erase(batch.begin(), batch.begin() + cut);
    if constexpr (kTagged) {
      if (tags) {
        this->tags.insert(this->tags.end(), tags->begin(), tags->begin() + cut);
      } else {
        this->tags.resize(this->tags.size() + n);
      }
    }
    if (tags) tags->erase(tags->begin(), tags->begin() + cut);
    for (std::size_t i = 0; i < n && !spare.empty(); ++i) {
      batch.push_back(std::move(spare.back()));
      spare.pop_back();
      batch.back().clear();
    }
    if (wasEmpty && consumerWaiting) wake = true;
    return n;
  }

  void pushTag(const Tag& tag) {
    if constexpr (kTagged) tags.push_back(tag);
    (void)tag;
  }

  const std::size_t cap;
  mutable std::mutex mu;
  std::condition_variable_any cv;
  // A vector, so that a consumer taking everything swaps storage with the
  // queue.
  std::vector<T> items;          // guarded by mu
  std::vector<T> spare;          // guarded by mu; spent items for OfferRecycling
  std::vector<Tag> tags;         // guarded by mu; one per item when kTagged, else empty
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
