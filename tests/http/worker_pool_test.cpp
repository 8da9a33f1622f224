#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace corvane::http {
namespace {

TEST(WorkerPoolTest, RunsEveryTaskAndWaitsForIdle) {
  WorkerPool pool(1, 8);
  std::atomic<int> count{0};
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(pool.Submit([&count] { count.fetch_add(1); }));
  }
  pool.WaitIdle();
  EXPECT_EQ(count.load(), 100);
}

TEST(WorkerPoolTest, ABlockedTaskDoesNotHoldUpOthers) {
  WorkerPool pool(1, 8);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(pool.Submit([released] { released.wait(); }));
  std::promise<void> ran;
  ASSERT_TRUE(pool.Submit([&ran] { ran.set_value(); }));
  // The second task runs while the first is still blocked.
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  release.set_value();
  pool.WaitIdle();
}

TEST(WorkerPoolTest, StopRunsQueuedTasksThenRefuses) {
  WorkerPool pool(1, 1);
  std::atomic<int> count{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(pool.Submit([released, &count] {
    released.wait();
    count.fetch_add(1);
  }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([&count] { count.fetch_add(1); }));
  release.set_value();
  pool.Stop();
  EXPECT_EQ(count.load(), 4);
  EXPECT_FALSE(pool.Submit([&count] { count.fetch_add(1); }));
  pool.WaitIdle();
  EXPECT_EQ(count.load(), 4);
}

TEST(WorkerPoolTest, AThrowingTaskEndsOnlyItself) {
  WorkerPool pool(1, 2);
  std::atomic<int> count{0};
  ASSERT_TRUE(pool.Submit([] { throw 1; }));
  ASSERT_TRUE(pool.Submit([&count] { count.fetch_add(1); }));
  pool.WaitIdle();
  EXPECT_EQ(count.load(), 1);
}

}  // namespace
}  // namespace corvane::http
