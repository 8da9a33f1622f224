/*
 * Drives per-room job queues through a starter supplied by the test, so each case decides when,
 * and on which thread, queued work executes. Pushing to an idle room hands the starter one drainer
 * closure; running that closure works through the room's jobs in order, and later pushes join it
 * until the room is empty. Most cases keep the drainers in a `HeldStarter` and run them inline,
 * which makes the order deterministic. Cases needing a job that is still running use a real
 * thread, with promises to mark when it has begun.
 */
#include "api/exchange_queues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_matchers.h"

namespace corvane::api {
namespace {

// A starter that keeps the drainers it is given; the test runs them when it chooses.
class HeldStarter {
 public:
  // The returned callable captures `this`, so this object must stay alive and in place for as long
  // as the queues may start drainers.
  ExchangeQueues::Starter Starter() {
    return [this](std::function<void()> work) { held_.push_back(std::move(work)); };
  }
  std::size_t Count() const { return held_.size(); }
  // Runs the drainer started `index`-th.
  void Run(std::size_t index) { held_.at(index)(); }
  // Destroys the drainers without running them. Indexes restart at 0 afterwards, because `Run` and
  // `Count` see only what is held now.
  void Drop() { held_.clear(); }

 private:
  std::vector<std::function<void()>> held_;
};

// The job keeps the raw `ran` pointer, so the vector must outlive every run of it.
ExchangeQueues::Job recording(std::vector<std::string>* ran, std::string name) {
  return [ran, name = std::move(name)](std::stop_token) { ran->push_back(name); };
}

TEST(ExchangeQueuesTest, ExchangesOfARoomRunInOrderOnOneDrainer) {
  HeldStarter held;
  ExchangeQueues queues(held.Starter());
  std::vector<std::string> ran;
  ASSERT_OK(queues.Push("lab", 1, recording(&ran, "a1")));
  ASSERT_OK(queues.Push("lab", 1, recording(&ran, "a2")));
  ASSERT_OK(queues.Push("desk", 1, recording(&ran, "b1")));
  ASSERT_OK(queues.Push("lab", 1, recording(&ran, "a3")));
  // Four pushes give two drainers: "a2" and "a3" join the one that "a1" started, even with "desk"
  // pushed in between.
  ASSERT_EQ(held.Count(), 2u) << "one drainer per room";
  EXPECT_EQ(queues.Waiting("lab"), 3u);

  held.Run(0);
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(queues.Waiting("lab"), 0u);
  held.Run(1);
  EXPECT_EQ(ran.back(), "b1");

  // The room is released once drained: the next message starts a drainer of its own.
  ASSERT_OK(queues.Push("lab", 1, recording(&ran, "a4")));
  EXPECT_EQ(held.Count(), 3u);
}

TEST(ExchangeQueuesTest, MessagesBeyondTheBoundsAreRefused) {
  struct Step {
    std::size_t Bytes;
    std::string Want;  // Empty: accepted.
  };
  struct Case {
    std::string_view Name;
    std::vector<Step> Steps;
  };
  // Limits are inclusive and apply together. In "bytes", 6 + 4 fills the 10 exactly, so 1 more is
  // refused although only two of three places are taken. In "one too large", 11 fails even in an
  // empty room, and the 10 that follows still fits because a refused push uses up nothing.
  const std::vector<Case> cases = {
      {"count", {{1, ""}, {1, ""}, {1, ""}, {1, "room is busy: 3 messages are waiting"}}},
      {"bytes", {{6, ""}, {4, ""}, {1, "room is busy: 2 messages are waiting"}}},
      {"one too large", {{11, "room is busy: 0 messages are waiting"}, {10, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HeldStarter held;
    ExchangeQueues queues(held.Starter(), {.MaxWaiting = 3, .MaxWaitingBytes = 10});
    std::vector<std::string> ran;
    for (const Step& step : c.Steps) {
      Result<void> pushed = queues.Push("lab", step.Bytes, recording(&ran, "x"));
      if (step.Want.empty()) {
        EXPECT_OK(pushed);
      } else {
        // Must be an ASSERT: it leaves the test before `error()` is read on a successful result.
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().Message, step.Want);
      }
    }
    // Destroys the unrun drainers while `queues` still exists; by scope order alone, `held` would
    // be destroyed after it.
    held.Drop();
  }
}

TEST(ExchangeQueuesTest, TheRunningExchangeDoesNotCountAsWaiting) {
  // The first exchange blocks until the test lets it go; while it runs, the full number may
  // wait behind it, and one more is refused.
  std::vector<std::function<void()>> drainers;
  ExchangeQueues queues([&](std::function<void()> work) { drainers.push_back(std::move(work)); },
                        {.MaxWaiting = 2, .MaxWaitingBytes = 100});
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_OK(queues.Push("lab", 1, [&](std::stop_token) {
    started.set_value();
    released.wait();
  }));
  // The first job blocks, so its drainer needs its own thread while the test goes on pushing.
  std::thread drainer(drainers.at(0));
  // Until the job signals, it might still count as waiting, and the pushes below could be refused
  // too early.
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  int later = 0;
  EXPECT_OK(queues.Push("lab", 1, [&](std::stop_token) { ++later; }));
  EXPECT_OK(queues.Push("lab", 1, [&](std::stop_token) { ++later; }));
  EXPECT_FALSE(queues.Push("lab", 1, [&](std::stop_token) { ++later; }));
  // Must precede `join`, since the drainer cannot finish while the first job waits on this
  // promise.
  release.set_value();
  drainer.join();
  EXPECT_EQ(later, 2);
}

TEST(ExchangeQueuesTest, ADroppedDrainerReleasesTheRoom) {
  HeldStarter held;
  ExchangeQueues queues(held.Starter());
  std::vector<std::string> ran;
  ASSERT_OK(queues.Push("lab", 1, recording(&ran, "lost")));
  held.Drop();  // As a stopped pool does.
  EXPECT_EQ(queues.Waiting("lab"), 0u);
  ASSERT_OK(queues.Push("lab", 1, recording(&ran, "next")));
  // `Drop` emptied the holder, so a count of 1 means that the second push started a new drainer.
  ASSERT_EQ(held.Count(), 1u) << "the room never got a drainer again";
  held.Run(0);
  EXPECT_EQ(ran, std::vector<std::string>{"next"});
}

TEST(ExchangeQueuesTest, StopAllStopsTheRunningExchangeAndDropsTheWaiting) {
  std::vector<std::function<void()>> drainers;
  ExchangeQueues queues([&](std::function<void()> work) { drainers.push_back(std::move(work)); });
  std::promise<void> started;
  bool sawStop = false;
  ASSERT_OK(queues.Push("lab", 1, [&](std::stop_token stop) {
    started.set_value();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is constantly false, so the wait ends only on a stop request or after ten
    // seconds, and returns false either way. The `stop_requested()` operand therefore decides the
    // result.
    sawStop = cv.wait_for(lock, stop, std::chrono::seconds(10), [] { return false; }) ||
              stop.stop_requested();
  }));
  std::thread drainer(drainers.at(0));
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  bool waitingRan = false;
  ASSERT_OK(queues.Push("lab", 1, [&](std::stop_token) { waitingRan = true; }));
  queues.StopAll();
  // Joining first makes the plain bools written by jobs on that thread safe to read here.
  drainer.join();
  EXPECT_TRUE(sawStop);
  EXPECT_FALSE(waitingRan);
  EXPECT_EQ(queues.Waiting("lab"), 0u);
}

TEST(ExchangeQueuesTest, StopEndsOnlyTheRunningExchange) {
  HeldStarter held;
  ExchangeQueues queues(held.Starter());
  EXPECT_FALSE(queues.Stop("lab")) << "nothing runs";
  std::vector<std::string> ran;
  bool firstStopped = false;
  // Starts as true so that the final check fails unless the second job really ran and saw an
  // unstopped token.
  bool secondStopped = true;
  // Calls `Stop` from inside the running job, on the thread that executes the drainer, so the room
  // is certain to be busy at that moment.
  ASSERT_OK(queues.Push("lab", 1, [&](std::stop_token stop) {
    EXPECT_TRUE(queues.Stop("lab"));
    EXPECT_TRUE(queues.Stop("lab")) << "a second stop is harmless";
    EXPECT_FALSE(queues.Stop("desk"));
    firstStopped = stop.stop_requested();
  }));
  ASSERT_OK(queues.Push("lab", 1, [&](std::stop_token stop) {
    secondStopped = stop.stop_requested();
    ran.push_back("second");
  }));
  EXPECT_FALSE(queues.Stop("lab")) << "queued, not yet running";
  held.Run(0);
  EXPECT_TRUE(firstStopped);
  EXPECT_EQ(ran, std::vector<std::string>{"second"});
  EXPECT_FALSE(secondStopped) << "the waiting exchange runs as usual";
  EXPECT_FALSE(queues.Stop("lab")) << "the room is idle again";
}

}  // namespace
}  // namespace corvane::api
