/*
 * Pins down how post_and_wait ends: true once the posted task has run, false when the task is
 * destroyed unrun or the poster refuses it. The poster is a lambda that hands the task to a second
 * thread or returns false.
 */
#include "corvane/framework/post_and_wait.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace corvane::framework {
namespace {

TEST(PostAndWait, WaitsUntilTheLoopHasRunTheTask) {
  std::thread loop;
  bool ran = false;
  const bool result = post_and_wait(
      [&](std::function<void()> task) {
        loop = std::thread([task = std::move(task)] { task(); });
        return true;
      },
      [&] { ran = true; });
  // The join must come before the thread object goes away, since destroying a joinable std::thread
  // terminates the program.
  loop.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(ran);
}

TEST(PostAndWait, ALoopThatDropsTheTaskUnrunEndsTheWait) {
  std::thread loop;
  bool ran = false;
  const bool result = post_and_wait(
      [&](std::function<void()> task) {
        // The loop ends before it serves its queue: the task is destroyed, never called.
        loop = std::thread([task = std::move(task)]() mutable { task = nullptr; });
        return true;
      },
      [&] { ran = true; });
  loop.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(ran);
}

TEST(PostAndWait, ARefusedTaskAnswersAtOnce) {
  bool ran = false;
  EXPECT_FALSE(post_and_wait([](std::function<void()>) { return false; }, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corvane::framework
