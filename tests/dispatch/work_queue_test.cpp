// The work queue: every item runs once, on the queue's own threads, several at a time, and
// dropping the queue waits for what was given to it.

#include "platform/dispatch/work_queue.h"

#include <atomic>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace {

using platform::dispatch::WorkQueue;

TEST(WorkQueue, RunsEveryItemOnceOnItsOwnThreads) {
  constexpr int kItems = 2000;
  std::shared_ptr<WorkQueue> queue = WorkQueue::create(4);
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->threads(), 4u);
  std::atomic<int> ran{0};
  std::counting_semaphore<> done(0);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  for (int k = 0; k < kItems; ++k)
    queue->async([&] {
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      ++ran;
      done.release();
    });
  for (int k = 0; k < kItems; ++k) done.acquire();
  EXPECT_EQ(ran.load(), kItems);
  EXPECT_LE(threads.size(), 4u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Two items that each wait for the other can only both end when they run at once.
TEST(WorkQueue, RunsItemsSideBySide) {
  std::shared_ptr<WorkQueue> queue = WorkQueue::create(2);
  ASSERT_TRUE(queue);
  std::binary_semaphore first(0), second(0);
  std::counting_semaphore<> done(0);
  queue->async([&] {
    first.release();
    second.acquire();
    done.release();
  });
  queue->async([&] {
    second.release();
    first.acquire();
    done.release();
  });
  done.acquire();
  done.acquire();
}

TEST(WorkQueue, DroppedAfterTheWorkGivenToIt) {
  std::atomic<int> ran{0};
  {
    std::shared_ptr<WorkQueue> queue = WorkQueue::create(1);
    ASSERT_TRUE(queue);
    for (int k = 0; k < 100; ++k) queue->async([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
