/*
 * Tests the scripted self-test harness: first the parser that turns text lines into steps, then
 * the runners that carry the steps out and log the results. The harness fixture starts the shell's
 * own window, menus, tray, command dispatcher and built-in app context on the headless runtime,
 * and replaces the backend restart with a stub that notes the port. Most results are read from the
 * desktop log, which grows through a test, so a search also finds lines from earlier steps. The
 * last test clears the environment and expects the harness to write nothing.
 */
#include "corvane/shell/window/self_test.h"

#include <gtest/gtest.h>

#include "corvane/config/app_context.h"
#include "corvane/config/asset_store.h"
#include "corvane/framework/embedded_origin.h"
#include "corvane/framework/webview_window.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/window/ipc_dispatch.h"
#include "corvane/shell/window/main_window.h"
#include "corvane/shell/window/shell_ui.h"
#include "corvane/shell/window/tab_commands.h"
#include "corvane/shell/window/tests/shell_ui_fixture.h"
#include "corvane/shell/window/zoom.h"

namespace corvane::desktop {
namespace {

TEST(SelfTestTest, ParsesStepLines) {
  // A step of nullopt means the parser must reject the line.
  struct Case {
    const char* line;
    std::optional<TestStep> step;
  };
  // KeySpec lists key, cmd, shift, ctrl, alt in that order. Modifier names ignore case and may
  // repeat, but the step word itself is case-sensitive, so "KEY:t" fails. Blanks around the key
  // text are trimmed, while blanks around a plus sign are not, so "cmd + t" fails. The js text is
  // kept exactly, leading blank included, and -2e1 reads as -20.
  const Case cases[] = {
      {"key:cmd+T", KeySpec{"t", true, false, false, false}},
      {"  key: CMD+Shift+T ", KeySpec{"t", true, true, false, false}},
      {"key:ctrl+tab", KeySpec{"\t", false, false, true, false}},
      {"key:alt+ctrl+alt+x", KeySpec{"x", false, false, true, true}},
      {"key:cmd + t", std::nullopt},
      {"key:enter", std::nullopt},
      {"key:hyper+t", std::nullopt},
      {"key:cmd+", std::nullopt},
      {"KEY:t", std::nullopt},
      {"js:", JsStep{""}},
      {"js: document.title", JsStep{" document.title"}},
      {"wait:1.5", WaitStep{1.5}},
      {"wait: -2e1 ", WaitStep{-20}},
      {"wait:soon", std::nullopt},
      {"wait:", std::nullopt},
      {"click:#x", std::nullopt},
      {"tray:rerudad-pause", PauseStep{"rerudad-pause"}},
      {"tray:quit", std::nullopt},
      {"pick:/a/N.app|/b/M.app", PickStep{{"/a/N.app", "/b/M.app"}}},
      {"pick:", PickStep{}},
      {" tray ", TrayStep{}},
      {"tray:x", std::nullopt},
      {"tray-click:voice-agent:b7", ClickStep{"voice-agent:b7"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_test_step(c.line), c.step) << c.line;
  // Line endings of either kind work, and blank or unknown lines are skipped without ending the
  // parse.
  EXPECT_EQ(parse_test_steps("js:a\r\nwait:1\n\nnonsense\njs:b"),
            parse_test_steps("js:a\nwait:1\njs:b"));
  // Guards the comparison above, which would also hold if both sides came back empty: five lines
  // go in, and the blank one and "nonsense" drop out, leaving three.
  EXPECT_EQ(parse_test_steps("js:a\r\nwait:1\n\nnonsense\njs:b").size(), 3u);
  EXPECT_EQ(key_spec_debug({"t", true, false, false, false}),
            "KeySpec { key: \"t\", cmd: true, shift: false, ctrl: false, alt: false }");
  EXPECT_EQ(key_spec_debug({"\t", false, false, true, false}),
            "KeySpec { key: \"\\t\", cmd: false, shift: false, ctrl: true, alt: false }");
  EXPECT_EQ(debug_quoted("a\"b\\c\x01"), "\"a\\\"b\\\\c\\u{1}\"");
}

// The harness against the shell's real window, menus, tray, dispatcher and capabilities.
class SelfTestHarnessTest : public testing::ShellUiTest {
 protected:
  void SetUp() override {
    rt_.port = kFirstBackendPort;
    set_env("CORVANE_DESKTOP_PORT", "47080");
    // Uses the built-in assets in place of the fixture's default test context, so injected
    // commands are judged by the real capabilities.
    auto built = config::build_app_context(config::AssetStore::builtin());
    ASSERT_TRUE(built) << built.error().message;
    ipc_ = std::make_shared<IpcContext>();
    // Stands in for the restart: it stores the port it was asked for, and the atomic lets the test
    // read that value from its own thread.
    ipc_->start_restart_thread = [this](std::uint16_t port, std::uint64_t) {
      restart_port_ = port;
    };
    start_app(
        [this](const framework::App&) -> Result<void> {
          auto parts = setup_shell_ui(*shell_, {});
          if (!parts) return fail(parts.error());
          return {};
        },
        [ipc = ipc_](framework::AppBuilder& b) {
          // The handler holds its own shared pointer to the context, so the context lives as long
          // as the handler does.
          b.on_page_load(zoom_plus_page_script).invoke_handler([ipc](framework::Call c) {
            return dispatch_ipc_command(std::move(c), *ipc);
          });
        },
        std::move(built->context));
    // The shell exists only after start_app, so commands should be injected once SetUp has
    // finished.
    ipc_->shell = *shell_;
  }
  // Waits up to two seconds for the text, then reads the log once more to catch a line that
  // arrived just as the wait gave up.
  bool log_has(const std::string& line) {
    return rt().wait_until([&] { return log_text().find(line) != std::string::npos; },
                           std::chrono::seconds(2)) ||
           log_text().find(line) != std::string::npos;
  }
  std::shared_ptr<IpcContext> ipc_;
  std::atomic<std::uint16_t> restart_port_{0};
};

TEST_F(SelfTestHarnessTest, KeysMenusAndCommandsReachTheShell) {
  // The start page is shown without focus in a test launch.
  auto main = rt().window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->url, framework::embedded_url("/index.html"));
  EXPECT_FALSE(main->focused);

  // Ctrl+T → tab-new → "corvane://tab-command" once the dashboard's tabs are ready.
  shell_->windows->dashboard_tabs_enabled = true;
  // Tab commands depend on the flag set just above, so the key press has to come after it.
  ASSERT_TRUE(rt().inject_key_press("main", {framework::kControl, "T"}));
  EXPECT_TRUE(rt().wait_until([&] {
    for (const auto& e : rt().emitted()) {
      if (e.event == kTabCommandEvent && e.payload == nlohmann::json{{"command", "new"}}) {
        return true;
      }
    }
    return false;
  }));

  // Zoom In from the View menu.
  ASSERT_TRUE(rt().inject_menu_click("zoom-in"));
  EXPECT_TRUE(log_has("zoom: 110%"));

  // restart_backend from the start page, admitted by the real capabilities.
  auto restart = rt().inject_ipc("main", {.command = "restart_backend"});
  ASSERT_TRUE(restart);
  // A null value with the success flag set is the whole answer; the restart itself is seen through
  // the log line and the stub's port.
  EXPECT_EQ((*restart)->wait(std::chrono::seconds(5)), (framework::IpcOutcome{true, nullptr}));
  EXPECT_TRUE(log_has("restart_backend requested"));
  EXPECT_EQ(restart_port_.load(), kFirstBackendPort);

  // A refused launch calls the start page's failure hook.
  call_failed_hook(*get_webview_window(app(), "main"), dir_.path(), LaunchRefusal::AnotherCopy);
  // The hook is a script run in the page, so the test looks for its name among the scripts the
  // main window was given.
  bool hooked = false;
  const auto evals = rt().window("main")->evals;
  for (const auto& js : evals) hooked |= js.find("corvaneFailed") != std::string::npos;
  EXPECT_TRUE(hooked);
}

TEST_F(SelfTestHarnessTest, StepsAndScriptRunnersLogWhatHappened) {
  // Canned answers are looked up by script text and have to be in place before a runner evaluates
  // that script.
  rt().set_eval_result("document.title", framework::ScriptResult::of("Dash"));
  rt().set_eval_result(std::string(kTestProbeScript),
                       framework::ScriptResult::of("{\"url\":\"/\",\"active\":null}"));
  // Runs the steps on the test's own thread. The negative wait is there to show that the run still
  // reaches "steps done".
  test_steps_thread(*shell_, parse_test_steps("key:cmd+T\njs:document.title\nwait:1.5\nwait:-1"));
  EXPECT_TRUE(log_has("test: steps done"));
  // The probe's answer is itself a JSON string, and the log quotes it again, hence the doubled
  // escapes.
  EXPECT_TRUE(
      log_has("test: state start visible=true \"{\\\"url\\\":\\\"/\\\",\\\"active\\\":null}\""));
  // A key step is logged as unsupported here, yet the run goes on and logs the state after it.
  EXPECT_TRUE(
      log_has("test: key KeySpec { key: \"t\", cmd: true, shift: false, ctrl: false, "
              "alt: false } not supported on this platform"));
  EXPECT_TRUE(log_has("test: state after KeySpec { key: \"t\""));
  EXPECT_TRUE(log_has("test: js document.title -> \"Dash\""));
  EXPECT_TRUE(log_has("test: state after js visible=true"));

  set_env("CORVANE_DESKTOP_TEST_REOPEN", "");
  shell_->env = [env = env_](std::string_view k) -> std::optional<std::string> {
    auto it = env->find(std::string(k));
    return it == env->end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  test_script_thread(*shell_, "document.title");
  EXPECT_TRUE(log_has("test: script document.title"));
  EXPECT_TRUE(log_has("test: script returned \"Dash\""));
  EXPECT_TRUE(log_has("test: reopen"));
  const std::string line =
      "test: window main " + framework::embedded_url("/index.html") + " title=\"Corvane\"";
  const std::string log = log_text();
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos);
  // The window must be listed at least twice, so the second search starts one character past the
  // first match.
  EXPECT_NE(log.find(line, first + 1), std::string::npos);
}

TEST_F(SelfTestHarnessTest, NothingOutsideATestLaunch) {
  // The shell's lookup shares this map, so clearing it takes effect at once and removes the port
  // variable that SetUp stored.
  env_->clear();
  start_test_steps(*shell_);
  test_log(shell_->env, "page line", shell_->log());
  EXPECT_EQ(log_text().find("test: "), std::string::npos);
  EXPECT_EQ(log_text().find("page line"), std::string::npos);
}

}  // namespace
}  // namespace corvane::desktop
