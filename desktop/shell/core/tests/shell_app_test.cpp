#include "corvane/shell/core/shell_app.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "corvane/common/clock.h"
#include "corvane/framework/tests/headless_fixture.h"
#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/core/backend_state.h"
#include "corvane/testing/temp_dir.h"

namespace corvane::desktop {
namespace {

// A relaunch (the updater's restart) starts the next copy only after the run's exit work, which
// frees the single-copy lock; otherwise the next copy would hand its launch to this one.
TEST(ShellRunHandlerTest, ExitWorkRunsBeforeTheRelaunchAndStopsTheTasks) {
  corvane::testing::TempDir dir("shellapp");
  BackendRuntime rt;
  auto shell = std::make_shared<ShellContext>();
  shell->data_dir = dir.path();
  shell->rt = &rt;
  shell->clock = &system_clock();
  shell->env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };

  auto runtime = std::make_shared<framework::headless::HeadlessRuntime>();
  framework::AppBuilder builder(runtime);
  std::optional<int> relaunches_at_exit;
  bool tasks_stopping_at_exit = false;
  framework::App app;
  auto running = framework::testing::start(
      builder, runtime, framework::testing::test_context(), shell_run_handler(shell, [&] {
        relaunches_at_exit = runtime->relaunches();
        tasks_stopping_at_exit = !app_tasks(app)->spawn("late", [](std::stop_token) {});
      }));
  ASSERT_TRUE(running);
  app = running->app();
  shell->app = app;
  (void)app_tasks(app);
  app.relaunch();
  auto result = running->result();
  ASSERT_TRUE(result && *result);
  ASSERT_TRUE(relaunches_at_exit.has_value()) << "the exit work did not run";
  EXPECT_EQ(*relaunches_at_exit, 0);
  EXPECT_TRUE(tasks_stopping_at_exit);
  EXPECT_EQ(runtime->relaunches(), 1);
  app_tasks(app)->stop_and_join();
}

}  // namespace
}  // namespace corvane::desktop
