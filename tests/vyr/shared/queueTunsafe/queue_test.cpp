/*
 * Tests the Queue of std::any values for first-in-first-out order across emptying and refilling,
 * and for the Len count. It also checks that Init clears the queue and that held values are
 * released on dequeue, Init and destruction. A final test tears down a very long chain.
 */
#include "vyr/shared/queueTunsafe/queue.hpp"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

namespace queueTunsafe {
namespace {

// Dequeues until an empty std::any comes back, which is how an empty queue answers. any_cast<int>
// throws if a value of another type is met.
std::vector<int> drain(Queue& q) {
  std::vector<int> out;
  for (std::any v = q.DequeueTUnsafe(); v.has_value(); v = q.DequeueTUnsafe()) {
    out.push_back(std::any_cast<int>(v));
  }
  return out;
}

TEST(Queue, FirstInFirstOutAcrossEmptying) {
  Queue q;
  EXPECT_EQ(q.Len(), 0);
  EXPECT_FALSE(q.DequeueTUnsafe().has_value());

  for (int i = 1; i <= 3; ++i) q.EnqueueTUnsafe(i);
  EXPECT_EQ(q.Len(), 3);
  EXPECT_EQ(std::any_cast<int>(q.DequeueTUnsafe()), 1);
  EXPECT_EQ(q.Len(), 2);
  EXPECT_EQ(drain(q), (std::vector<int>{2, 3}));
  EXPECT_EQ(q.Len(), 0);

  // The tail left with the last element: appending starts a fresh chain.
  q.EnqueueTUnsafe(4);
  q.EnqueueTUnsafe(5);
  EXPECT_EQ(drain(q), (std::vector<int>{4, 5}));

  // Values of any type, one after the other.
  q.EnqueueTUnsafe(std::string("x"));
  q.EnqueueTUnsafe(2.5);
  EXPECT_EQ(std::any_cast<std::string>(q.DequeueTUnsafe()), "x");
  EXPECT_EQ(std::any_cast<double>(q.DequeueTUnsafe()), 2.5);
}

TEST(Queue, InitEmptiesAndReleasesEveryValue) {
  Queue q;
  auto kept = std::make_shared<int>(1);
  std::weak_ptr<int> watch = kept;
  q.EnqueueTUnsafe(kept);
  q.EnqueueTUnsafe(std::make_shared<int>(2));
  kept.reset();

  q.Init();
  EXPECT_EQ(q.Len(), 0);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(q.DequeueTUnsafe().has_value());
  q.EnqueueTUnsafe(9);
  EXPECT_EQ(drain(q), (std::vector<int>{9}));
}

TEST(Queue, ReleasesValuesWhenDequeuedAndWhenDestroyed) {
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  {
    Queue q;
    q.EnqueueTUnsafe(value);
    // Both entries share one value, so dequeuing one still leaves it alive until the queue itself
    // is destroyed.
    q.EnqueueTUnsafe(value);
    value.reset();
    q.DequeueTUnsafe();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(Queue, DestroyingALongQueueDoesNotExhaustTheStack) {
  Queue q;
  // Two million nodes make node-by-node recursive destruction deep. The queue's destructor at the
  // end of this test is the actual check.
  for (int i = 0; i < 2'000'000; ++i) q.EnqueueTUnsafe(i);
  EXPECT_EQ(q.Len(), 2'000'000);
}

}  // namespace
}  // namespace queueTunsafe
