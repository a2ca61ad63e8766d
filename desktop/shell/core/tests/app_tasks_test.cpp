#include "corvane/shell/core/app_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/framework/tests/headless_fixture.h"

namespace corvane::desktop {
namespace {

class AppTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::make_shared<framework::headless::HeadlessRuntime>();
    framework::AppBuilder builder(rt_);
    running_ = framework::testing::start(builder, rt_);
    ASSERT_TRUE(running_);
    app_ = running_->app();
  }
  void TearDown() override {
    running_.reset();
    if (app_.core()) app_tasks(app_)->stop_and_join();
  }

  std::shared_ptr<framework::headless::HeadlessRuntime> rt_;
  std::unique_ptr<framework::testing::RunningApp> running_;
  framework::App app_;
};

TEST_F(AppTasksTest, OneRunnerPerAppAndRefusalsAreLogged) {
  const auto runner = app_tasks(app_);
  EXPECT_EQ(app_tasks(app_), runner);
  EXPECT_EQ(app_.try_state<TaskRunner>(), runner);

  std::vector<std::string> lines;
  auto log = [&](std::string_view line) { lines.emplace_back(line); };
  std::atomic<int> ran{0};
  spawn_app_task(
      app_, "first", [&](std::stop_token) { ++ran; }, log);
  runner->stop_and_join();
  spawn_app_task(
      app_, "second", [&](std::stop_token) { ++ran; }, log);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(lines, std::vector<std::string>{"not started, the program is stopping: second"});
}

// The order desktop_main keeps: stop requested while the loop still runs, joined once it has
// ended. A task that turns to the main thread after that is told the loop is gone, instead of
// waiting on a main thread that would be joining it.
TEST_F(AppTasksTest, ATaskCallingTheMainThreadIsJoinedOnceTheLoopHasEnded) {
  std::latch loop_ended(1);
  std::atomic<bool> main_ran{false};
  std::atomic<bool> main_refused{false};
  spawn_app_task(app_, "late main-thread call", [&](std::stop_token) {
    loop_ended.wait();
    auto r = app_.run_main_sync([&] { main_ran = true; });
    main_refused = !r.has_value();
  });
  ASSERT_TRUE(app_.run_main_sync([&] { app_tasks(app_)->request_stop(); }));
  running_.reset();
  loop_ended.count_down();
  app_tasks(app_)->stop_and_join();
  EXPECT_FALSE(main_ran.load());
  EXPECT_TRUE(main_refused.load());
}

}  // namespace
}  // namespace corvane::desktop
