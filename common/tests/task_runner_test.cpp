#include "corvane/common/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "corvane/common/clock.h"
#include "corvane/testing/eventually.h"

namespace corvane {
namespace {

using std::chrono::hours;

TEST(TaskRunnerTest, StopAndJoinWaitsForEveryTask) {
  TaskRunner runner;
  std::latch release(1);
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(runner.spawn("worker", [&](std::stop_token) {
      release.wait();
      ++ended;
    }));
  }
  EXPECT_EQ(runner.thread_count(), 3u);
  release.count_down();
  runner.stop_and_join();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(runner.thread_count(), 0u);
  EXPECT_FALSE(runner.in_task());
}

TEST(TaskRunnerTest, StopWakesTasksWaitingOnTheToken) {
  TaskRunner runner;
  std::atomic<int> woken{0};
  std::latch waiting(2);
  // A clock wait and a condition wait, both an hour long unless stopped.
  ASSERT_TRUE(runner.spawn("clock wait", [&](std::stop_token stop) {
    waiting.count_down();
    if (!system_clock().wait_for(hours(1), stop)) ++woken;
  }));
  ASSERT_TRUE(runner.spawn("condition wait", [&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    waiting.count_down();
    if (!cv.wait_for(lock, stop, hours(1), [] { return false; })) ++woken;
  }));
  waiting.wait();
  runner.stop_and_join();
  EXPECT_EQ(woken.load(), 2);
}

TEST(TaskRunnerTest, RefusesWorkOnceStopping) {
  for (const bool join : {false, true}) {
    TaskRunner runner;
    join ? runner.stop_and_join() : runner.request_stop();
    EXPECT_TRUE(runner.stopping());
    std::atomic<bool> ran{false};
    auto refused = runner.spawn("late work", [&](std::stop_token) { ran = true; });
    ASSERT_FALSE(refused) << join;
    EXPECT_NE(refused.error().message.find("late work"), std::string::npos);
    runner.stop_and_join();  // again: idempotent
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(runner.thread_count(), 0u);
  }
}

TEST(TaskRunnerTest, EndedThreadsAreReapedByLaterSpawns) {
  TaskRunner runner;
  auto run_short = [&runner] {
    std::atomic<bool> done{false};
    EXPECT_TRUE(runner.spawn("short", [&](std::stop_token) { done = true; }));
    EXPECT_TRUE(testing::eventually([&] { return done.load(); }));
  };
  for (int i = 0; i < 50; ++i) run_short();
  // A thread counts as ended a moment after its task returns, so a spawn may still find the last
  // few; once they have caught up, a spawn leaves only itself and at most the one before it,
  // where without reaping all fifty would remain.
  EXPECT_TRUE(testing::eventually([&] {
    run_short();
    return runner.thread_count() <= 2;
  }));
  runner.stop_and_join();
}

TEST(TaskRunnerTest, ATaskMaySpawnAnother) {
  TaskRunner runner;
  std::atomic<bool> child_ran{false};
  std::atomic<bool> child_spawned{false};
  ASSERT_TRUE(runner.spawn("parent", [&](std::stop_token) {
    EXPECT_TRUE(runner.in_task());
    child_spawned = runner
                        .spawn("child",
                               [&](std::stop_token stop) {
                                 (void)system_clock().wait_for(hours(1), stop);
                                 child_ran = true;
                               })
                        .has_value();
  }));
  ASSERT_TRUE(testing::eventually([&] { return child_spawned.load(); }));
  runner.stop_and_join();
  EXPECT_TRUE(child_ran.load());
}

TEST(TaskRunnerTest, StopFromInsideATaskStopsWithoutJoining) {
  TaskRunner runner;
  std::atomic<bool> returned{false};
  std::atomic<bool> respawned{true};
  std::atomic<bool> other_woken{false};
  ASSERT_TRUE(runner.spawn("other", [&](std::stop_token stop) {
    other_woken = !system_clock().wait_for(hours(1), stop);
  }));
  ASSERT_TRUE(runner.spawn("stopper", [&](std::stop_token stop) {
    runner.stop_and_join();
    returned = stop.stop_requested();
    respawned = runner.spawn("after", [](std::stop_token) {}).has_value();
  }));
  ASSERT_TRUE(testing::eventually([&] { return returned.load(); }));
  EXPECT_FALSE(respawned.load());
  runner.stop_and_join();  // from outside: joins both
  EXPECT_TRUE(other_woken.load());
  EXPECT_EQ(runner.thread_count(), 0u);
}

TEST(TaskRunnerTest, ASecondStopReturnsOnlyOnceTheFirstHasJoined) {
  TaskRunner runner;
  std::latch release(1);
  std::atomic<bool> ended{false};
  ASSERT_TRUE(runner.spawn("slow", [&](std::stop_token) {
    release.wait();
    ended = true;
  }));
  std::atomic<bool> first_done{false};
  std::jthread first([&] {
    runner.stop_and_join();
    first_done = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return runner.stopping(); }));
  std::atomic<bool> second_done{false};
  std::jthread second([&] {
    runner.stop_and_join();
    second_done = true;
    EXPECT_TRUE(ended.load());
  });
  EXPECT_FALSE(first_done.load());
  release.count_down();
  first.join();
  second.join();
  EXPECT_TRUE(second_done.load());
}

TEST(TaskRunnerTest, RunnerDroppedByItsOwnTaskEndsCleanly) {
  auto runner = std::make_shared<TaskRunner>();
  std::weak_ptr<TaskRunner> weak = runner;
  std::latch release(1);
  ASSERT_TRUE(runner->spawn("last owner", [&release, held = runner](std::stop_token) mutable {
    release.wait();
    held.reset();  // the runner's destructor runs here, on its own task
  }));
  runner.reset();
  release.count_down();
  EXPECT_TRUE(testing::eventually([&] { return weak.expired(); }));
}

TEST(ClockWaitTest, WaitEndsEarlyOnlyWhenStopped) {
  ManualClock manual;
  std::stop_source source;
  const auto t0 = manual.now();
  EXPECT_TRUE(manual.wait_for(hours(2), source.get_token()));
  EXPECT_EQ(manual.now() - t0, hours(2));
  source.request_stop();
  EXPECT_FALSE(manual.wait_for(hours(2), source.get_token()));
  EXPECT_EQ(manual.now() - t0, hours(2));

  EXPECT_TRUE(system_clock().wait_for(std::chrono::milliseconds(1), std::stop_token()));
  std::stop_source later;
  std::jthread stopper([&] { later.request_stop(); });
  EXPECT_FALSE(system_clock().wait_for(hours(1), later.get_token()));
}

}  // namespace
}  // namespace corvane
