// The line queue's storage round trip: a consumer that takes everything and
// hands spent lines back, and producers that refill the storage they get.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/queue.h"

namespace quellan {
namespace {

std::vector<std::string> Take(BoundedQueue<std::string>& q, std::vector<std::string>& out,
                              size_t max) {
  EXPECT_EQ(q.ReceiveBulk(std::stop_token{}, out, max, BoundedQueue<std::string>::Clock::now()),
            RecvStatus::kItem);
  return out;
}

TEST(BoundedQueueRecycling, SpentStorageReturnsToProducersEmpty) {
  BoundedQueue<std::string> q(4);
  const std::string longText(300, 'x');
  std::string item = longText;
  ASSERT_TRUE(q.OfferRecycling(item));
  EXPECT_TRUE(item.empty());  // nothing spent yet: a plain moved-from, emptied string

  std::vector<std::string> bulk;
  EXPECT_EQ(Take(q, bulk, 4), std::vector<std::string>{longText});
  const char* storage = bulk[0].data();
  q.Recycle(bulk);
  EXPECT_TRUE(bulk.empty());

  item = "short";
  ASSERT_TRUE(q.OfferRecycling(item));
  EXPECT_TRUE(item.empty()) << "a recycled line must not carry its old text";
  EXPECT_GE(item.capacity(), 300u);
  EXPECT_EQ(item.data(), storage);
  bulk.clear();
  EXPECT_EQ(Take(q, bulk, 4), std::vector<std::string>{"short"});
}

TEST(BoundedQueueRecycling, RefusedOfferKeepsTheLineAndCountsStayInOrder) {
  BoundedQueue<std::string> q(3);
  for (std::string s : {"a", "b", "c"}) ASSERT_TRUE(q.OfferRecycling(s));
  std::string d = "d";
  EXPECT_FALSE(q.OfferRecycling(d));
  EXPECT_EQ(d, "d");

  // A partial take keeps the rest in order; taking the rest swaps storage.
  std::vector<std::string> out;
  EXPECT_EQ(Take(q, out, 2), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(q.OfferRecycling(d));
  EXPECT_EQ(Take(q, out, 10), (std::vector<std::string>{"a", "b", "c", "d"}));
  std::vector<std::string> rest;
  q.Close();
  EXPECT_EQ(q.ReceiveBulk(std::stop_token{}, rest, 10), RecvStatus::kClosed);
}

TEST(BoundedQueueRecycling, SpareStorageIsBoundedByCapacity) {
  BoundedQueue<std::string> q(2);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> spent(5, std::string(100, 'y'));
    q.Recycle(spent);
  }
  // Only Capacity spares are kept: the third offer gets no storage.
  std::vector<std::string> out;
  for (int i = 0; i < 3; ++i) {
    std::string s = "z";
    ASSERT_TRUE(q.OfferRecycling(s));
    if (i < 2) {
      EXPECT_GE(s.capacity(), 100u) << i;
    } else {
      EXPECT_LT(s.capacity(), 100u);
    }
    EXPECT_TRUE(s.empty());
    out.clear();
    Take(q, out, 2);
  }
}

}  // namespace
}  // namespace quellan
