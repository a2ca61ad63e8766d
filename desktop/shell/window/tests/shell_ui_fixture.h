#pragma once
// Test helper for the shell's window, menu and IPC modules: a headless app, a ShellContext on a
// temporary data directory (with its logs folder), a fresh backend runtime and window state (both
// managed by the app, as the program's are), a scripted environment and the desktop log's text.
// `setup` runs inside the app's setup callback.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "corvane/framework/app_builder.h"
#include "corvane/framework/tests/headless_fixture.h"
#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/core/desktop_log.h"
#include "corvane/shell/core/shell_context.h"
#include "corvane/testing/temp_dir.h"

namespace corvane::desktop::testing {

class ShellUiTest : public ::testing::Test {
 protected:
  using Setup = std::function<Result<void>(const framework::App&)>;

  ShellUiTest() : dir_("shellui") { std::filesystem::create_directories(dir_ / "logs"); }

  // Builds and runs the app; `configure` may attach handlers to the builder first.
  void start_app(Setup setup = {}, std::function<void(framework::AppBuilder&)> configure = {},
                 framework::Context context = framework::testing::test_context()) {
    runtime_ = std::make_shared<framework::headless::HeadlessRuntime>();
    runtime_->set_auto_page_load(false);
    shell_ = std::make_shared<ShellContext>();
    shell_->data_dir = dir_.path();
    shell_->rt = &rt_;
    shell_->clock = &clock_;
    shell_->env = [env = env_](std::string_view key) -> std::optional<std::string> {
      auto it = env->find(std::string(key));
      if (it == env->end()) return std::nullopt;
      return it->second;
    };
    framework::AppBuilder builder(runtime_);
    if (configure) configure(builder);
    builder.setup([setup, shell = shell_](const framework::App& app) -> Result<void> {
      shell->app = app;
      // Not owned: the fixture's runtime outlives the app.
      (void)app.manage_shared(std::shared_ptr<BackendRuntime>(shell->rt, [](BackendRuntime*) {}));
      (void)app.manage_shared(shell->windows);
      return setup ? setup(app) : Result<void>();
    });
    running_ = framework::testing::start(builder, runtime_, std::move(context));
    ASSERT_TRUE(running_);
    shell_->app = running_->app();
  }

  // Every task the test started is stopped and joined while the loop still runs (a task may be
  // waiting on the main thread) and what it uses is still there; then the loop ends.
  void TearDown() override {
    if (shell_ && shell_->app.core()) app_tasks(shell_->app)->stop_and_join();
    running_.reset();
  }

  std::string log_text() const { return dir_.read("logs/desktop.log"); }
  framework::headless::HeadlessRuntime& rt() { return *runtime_; }
  const framework::App& app() { return running_->app(); }
  void set_env(const std::string& key, const std::string& value) { (*env_)[key] = value; }

  corvane::testing::TempDir dir_;
  BackendRuntime rt_;
  ManualClock clock_;
  std::shared_ptr<std::map<std::string, std::string>> env_ =
      std::make_shared<std::map<std::string, std::string>>();
  std::shared_ptr<ShellContext> shell_;
  std::shared_ptr<framework::headless::HeadlessRuntime> runtime_;
  std::unique_ptr<framework::testing::RunningApp> running_;
};

}  // namespace corvane::desktop::testing
