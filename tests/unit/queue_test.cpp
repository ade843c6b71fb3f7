/*
 * Checks BoundedQueue from both ends: what producers get when it is full or closed, and what ends
 * a consumer's wait. Where a wait is tested, a helper thread acts after 20 ms, so the main thread
 * is normally blocked by then, but the expected result holds in either order. Each helper is
 * declared after the queue and stop source it uses, so its joining destructor runs while they
 * still exist.
 */
#include "pipeline/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace quellan {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, OfferRefusesWhenFullAndKeepsTheItem) {
  BoundedQueue<std::string> q(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_TRUE(q.Offer(a));
  EXPECT_TRUE(q.Offer(b));
  EXPECT_FALSE(q.Offer(c));
  EXPECT_EQ(c, "c");  // a refused item is left to the producer
  EXPECT_EQ(q.Size(), 2u);
}

TEST(BoundedQueue, CapacityBelowOneIsOne) {
  BoundedQueue<int> q(0);
  EXPECT_EQ(q.Capacity(), 1u);
  EXPECT_TRUE(q.Offer(1));
  EXPECT_FALSE(q.Offer(2));
}

TEST(BoundedQueue, CloseRefusesOffersButDrainsInOrder) {
  BoundedQueue<int> q(10);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Offer(int(i)));
  q.Close();
  EXPECT_FALSE(q.Offer(99));
  std::stop_source ss;
  std::vector<int> got;
  // Batches append to got: the first brings 0, 1, 2 and the second the remaining 3, 4, still as
  // kItem. Only a call that finds the closed queue empty returns kClosed.
  EXPECT_EQ(q.ReceiveBulk(ss.get_token(), got, 3), RecvStatus::kItem);
  EXPECT_EQ(q.ReceiveBulk(ss.get_token(), got, 3), RecvStatus::kItem);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(q.ReceiveBulk(ss.get_token(), got, 3), RecvStatus::kClosed);
}

TEST(BoundedQueue, ReceiveWakesOnItemCloseStopAndDeadline) {
  {
    BoundedQueue<int> q(4);
    std::stop_source ss;
    std::jthread p([&] {
      std::this_thread::sleep_for(20ms);
      q.Offer(7);
    });
    int v = 0;
    EXPECT_EQ(q.Receive(ss.get_token(), v), RecvStatus::kItem);
    EXPECT_EQ(v, 7);
  }
  {
    BoundedQueue<int> q(4);
    std::stop_source ss;
    std::jthread p([&] {
      std::this_thread::sleep_for(20ms);
      q.Close();
    });
    int v = 0;
    EXPECT_EQ(q.Receive(ss.get_token(), v), RecvStatus::kClosed);
  }
  {
    BoundedQueue<int> q(4);
    std::stop_source ss;
    std::jthread p([&] {
      std::this_thread::sleep_for(20ms);
      ss.request_stop();
    });
    int v = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(q.Receive(ss.get_token(), v), RecvStatus::kStopped);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  {
    BoundedQueue<int> q(4);
    std::stop_source ss;
    int v = 0;
    auto deadline = std::chrono::steady_clock::now() + 30ms;
    EXPECT_EQ(q.Receive(ss.get_token(), v, deadline), RecvStatus::kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  }
}

TEST(BoundedQueue, OfferWaitWaitsForRoomAndEndsOnStop) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Offer(1));
  std::stop_source ss;
  std::jthread consumer([&] {
    std::this_thread::sleep_for(20ms);
    std::vector<int> got;
    q.ReceiveBulk(ss.get_token(), got, 1);
  });
  int two = 2;
  // Succeeds only once the consumer has taken the 1; the 2 then fills the single slot again, so
  // the later wait can end only by the stop request.
  EXPECT_TRUE(q.OfferWait(two, ss.get_token()));
  consumer.join();

  std::stop_source stopper;
  std::jthread s([&] {
    std::this_thread::sleep_for(20ms);
    stopper.request_stop();
  });
  int three = 3;
  EXPECT_FALSE(q.OfferWait(three, stopper.get_token()));  // still full
}

TEST(BoundedQueue, ManyProducersLoseNothingThatWasAccepted) {
  BoundedQueue<int> q(64);
  std::stop_source ss;
  std::atomic<int> accepted{0};
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // A refused number is dropped, not retried, so accepted may stay below 80000 and is the
        // count to compare with.
        if (q.Offer(int(i))) accepted.fetch_add(1);
      }
    });
  }
  int received = 0;
  std::jthread closer([&] {
    // Closing before the producers finish would turn their later offers away.
    for (auto& t : producers) t.join();
    q.Close();
  });
  std::vector<int> got;
  while (true) {
    // Without this, the size added below would count earlier batches again.
    got.clear();
    if (q.ReceiveBulk(ss.get_token(), got, 1000) != RecvStatus::kItem) break;
    received += static_cast<int>(got.size());
  }
  closer.join();
  EXPECT_EQ(received, accepted.load());
}

}  // namespace
}  // namespace quellan
