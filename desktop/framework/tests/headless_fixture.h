#pragma once
// Runs an App on the headless backend for a test: the loop runs on its own thread and the
// destructor ends it (forcing the loop to quit when a test keeps preventing the exit).

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/framework/app.h"
#include "corvane/framework/app_builder.h"
#include "corvane/framework/headless/headless_runtime.h"

namespace corvane::framework::testing {

using namespace std::chrono_literals;

class RunningApp {
 public:
  RunningApp(std::shared_ptr<headless::HeadlessRuntime> rt, App app, RunEventHandler handler)
      : rt_(std::move(rt)), app_(std::move(app)) {
    auto task = std::packaged_task<Result<int>()>(
        [a = app_, h = std::move(handler)]() mutable { return a.run(std::move(h)); });
    result_ = task.get_future();
    thread_ = std::thread(std::move(task));
    rt_->wait_until([&] { return rt_->loop_ready() || rt_->loop_ended(); }, 5s);
  }
  ~RunningApp() {
    if (!rt_->loop_ended()) {
      app_.exit(0);
      if (!rt_->wait_until([&] { return rt_->loop_ended(); }, 2s)) rt_->quit();
    }
    thread_.join();
  }
  const App& app() const { return app_; }
  headless::HeadlessRuntime& rt() const { return *rt_; }
  // The run call's result, waiting at most 5 s for the loop to end.
  std::optional<Result<int>> result() {
    if (result_.wait_for(5s) != std::future_status::ready) return std::nullopt;
    if (!taken_) {
      taken_ = true;
      value_ = result_.get();
    }
    return value_;
  }

 private:
  std::shared_ptr<headless::HeadlessRuntime> rt_;
  App app_;
  std::thread thread_;
  std::future<Result<int>> result_;
  bool taken_ = false;
  std::optional<Result<int>> value_;
};

inline Context test_context() {
  Context c;
  c.config = {"Corvane", "2.0.1-7", "ai.tarnwell.desktop", std::nullopt};
  c.plugins = {{"deep-link", {{"desktop", {{"schemes", {"corvane-desktop"}}}}}}};
  return c;
}

// Builds on a fresh headless runtime and runs it.
inline std::unique_ptr<RunningApp> start(AppBuilder& builder,
                                         std::shared_ptr<headless::HeadlessRuntime> rt,
                                         Context context = test_context(),
                                         RunEventHandler handler = {}) {
  auto app = builder.build(std::move(context));
  EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().message);
  if (!app) return nullptr;
  return std::make_unique<RunningApp>(std::move(rt), *app, std::move(handler));
}

}  // namespace corvane::framework::testing
