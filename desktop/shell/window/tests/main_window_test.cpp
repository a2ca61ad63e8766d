#include "corvane/shell/window/main_window.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "corvane/framework/embedded_origin.h"
#include "corvane/framework/tests/headless_fixture.h"
#include "corvane/shell/core/dashboard_session.h"
#include "corvane/testing/free_port.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using framework::PageLoadEvent;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("main-window-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "logs");
    shell_ = std::make_shared<ShellContext>();
    shell_->data_dir = dir_;
    shell_->rt = &rt_;
    shell_->clock = &system_clock();
    shell_->env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    port_ = corvane::testing::free_port();  // nothing listens there
    backend_port = port_;

    runtime_ = std::make_shared<framework::headless::HeadlessRuntime>();
    runtime_->set_auto_page_load(false);
    framework::AppBuilder builder(runtime_);
    builder.setup([shell = shell_](const framework::App& app) -> Result<void> {
      auto window =
          framework::WebviewWindowBuilder(app, "main", start_page_url("starting", std::nullopt))
              .on_page_load(
                  [shell](const framework::WebviewWindow& w, const std::string& url,
                          PageLoadEvent event) { on_main_page_load(*shell, w, url, event); })
              .build();
      if (!window) return fail(window.error());
      return {};
    });
    running_ = framework::testing::start(builder, runtime_);
    ASSERT_TRUE(running_);
    shell_->app = running_->app();
  }
  void TearDown() override {
    running_.reset();
    backend_port = 0;
    fs::remove_all(dir_);
  }

  std::string log_text() {
    std::ifstream in(dir_ / "logs" / "desktop.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> evals() { return runtime_->window("main")->evals; }

  fs::path dir_;
  BackendRuntime rt_;
  std::shared_ptr<ShellContext> shell_;
  std::uint16_t port_ = 0;
  std::shared_ptr<framework::headless::HeadlessRuntime> runtime_;
  std::unique_ptr<framework::testing::RunningApp> running_;
};

TEST_F(MainWindowTest, StartingPageReopensTheDashboardOnlyWhileTheBackendServes) {
  const std::string dashboard = dashboard_url(port_, "/");
  const std::string starting = start_page_url("starting", std::nullopt);
  const std::string stopped = start_page_url("stopped", "/tmp/logs");

  ASSERT_TRUE(runtime_->inject_page_load("main", starting, PageLoadEvent::Finished));
  EXPECT_THAT(evals(), Not(Contains(location_replace_script(dashboard))));

  rt_.serving = true;
  ASSERT_TRUE(runtime_->inject_page_load("main", stopped, PageLoadEvent::Finished));
  EXPECT_THAT(evals(), Not(Contains(location_replace_script(dashboard))));
  ASSERT_TRUE(runtime_->inject_page_load("main", starting, PageLoadEvent::Finished));
  // No session code could be had (nothing listens), so the plain dashboard opens.
  EXPECT_THAT(evals(), Contains(location_replace_script(dashboard)));
  EXPECT_THAT(log_text(),
              HasSubstr("startup page shown while the backend serves; opening the dashboard"));
  EXPECT_THAT(log_text(), HasSubstr("no dashboard session code ("));
}

TEST_F(MainWindowTest, PageLoadLinesWithholdTheSessionCode) {
  const std::string session = start_url(port_, "oneTimeCode42", "/?desktop=1");
  ASSERT_TRUE(runtime_->inject_page_load("main", session, PageLoadEvent::Started));
  EXPECT_THAT(log_text(), HasSubstr("page load Started http://127.0.0.1:" + std::to_string(port_) +
                                    "/api/desktop/session/start?code=***&next=***"));
  EXPECT_THAT(log_text(), Not(HasSubstr("oneTimeCode42")));
}

TEST_F(MainWindowTest, StatePagesAndTheFailureHook) {
  show_state_page(running_->app(), "stopped", "/home/a b/logs", shell_->log());
  EXPECT_THAT(runtime_->window("main")->navigations,
              Contains(framework::embedded_url("/index.html") +
                       "?state=stopped&logs=%2Fhome%2Fa+b%2Flogs"));

  auto window = running_->app().get_webview_window("main");
  ASSERT_TRUE(window);
  call_failed_hook(*window, dir_, LaunchRefusal::PortsBusy);
  EXPECT_THAT(evals(), Contains(failed_hook_script(
                           report_other_copy(LaunchRefusal::PortsBusy, dir_), "ports_busy")));
}

// The refused launch's hook waits for a page that defines it, and gives up at its limit.
TEST_F(MainWindowTest, FailureHookWaitsForThePageToDefineIt) {
  auto window = running_->app().get_webview_window("main");
  ASSERT_TRUE(window);
  const std::string probe = "typeof window.corvaneFailed === 'function'";
  ManualClock clock;
  runtime_->set_eval_result(probe, framework::ScriptResult::of(true));
  auto probes = [&] {
    const auto e = evals();
    return std::count(e.begin(), e.end(), probe);
  };
  EXPECT_TRUE(await_failed_hook(*window, clock, std::chrono::seconds(10)));
  EXPECT_EQ(probes(), 1);

  runtime_->set_eval_result(probe, framework::ScriptResult::of(false));
  const auto start = clock.now();
  EXPECT_FALSE(await_failed_hook(*window, clock, std::chrono::seconds(10)));
  EXPECT_GE(clock.now() - start, std::chrono::seconds(10));
  EXPECT_GT(probes(), 30);
}

}  // namespace
}  // namespace corvane::desktop
