/*
 * Checks how menu ids become commands for the tabs in the main window's page, and what happens to
 * them when the page is not ready or another window has the focus. The mapping is tested on its
 * own with tab_command_for. The app tests then set the focus and dashboard_tabs_enabled, call
 * forward_tab_command, and read the result from the events the test runtime recorded and from the
 * state of the windows.
 */
#include "corvane/shell/window/tab_commands.h"

#include <gtest/gtest.h>

#include "corvane/framework/webview_window.h"
#include "corvane/shell/window/tests/shell_ui_fixture.h"

namespace corvane::desktop {
namespace {

TEST(TabCommandsTest, MenuIdsToPageCommands) {
  // The index is read as a number from 1 to 8 and written back out, so "+3" and "03" both give
  // "index:3". One plus sign is accepted and two are not; 256 must be refused, not wrapped into a
  // small number.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"tab-new", "new"},         {"tab-close", "close"},      {"tab-reopen", "reopen"},
      {"tab-next", "next"},       {"tab-prev", "prev"},        {"tab-back", "back"},
      {"tab-forward", "forward"}, {"tab-last", "last"},        {"tab-index-1", "index:1"},
      {"tab-index-8", "index:8"}, {"tab-index-+3", "index:3"}, {"tab-index-03", "index:3"},
      {"tab-index-0", {}},        {"tab-index-9", {}},         {"tab-index-10", {}},
      {"tab-index-256", {}},      {"tab-index--1", {}},        {"tab-index-", {}},
      {"tab-index-++3", {}},      {"tab-unknown", {}},
  };
  for (const auto& [id, command] : cases) EXPECT_EQ(tab_command_for(id), command) << id;
}

class TabCommandAppTest : public testing::ShellUiTest {
 protected:
  void SetUp() override {
    start_app([](const framework::App& app) -> Result<void> {
      for (const char* label : {"main", "docs"}) {
        auto w = framework::WebviewWindowBuilder(app, label, "about:blank").build();
        if (!w) return fail(w.error());
      }
      return {};
    });
  }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const auto& e : rt().emitted()) {
      // Events for other windows or with other names are left out, so an empty list means that the
      // main page got no tab command.
      if (e.event == kTabCommandEvent && e.target == "main") {
        out.push_back(e.payload.at("command").get<std::string>());
      }
    }
    return out;
  }
};

TEST_F(TabCommandAppTest, CommandsOnlyWhileTabsAreReady) {
  ASSERT_TRUE(rt().inject_focus("main", true));
  forward_tab_command(*shell_, "tab-new");
  EXPECT_TRUE(commands().empty());

  // From here the page counts as ready. The main window has lost the focus, yet the commands must
  // still reach it, and the out-of-range index 9 is dropped without an event.
  shell_->windows->dashboard_tabs_enabled = true;
  ASSERT_TRUE(rt().inject_focus("main", false));
  forward_tab_command(*shell_, "tab-new");
  forward_tab_command(*shell_, "tab-index-3");
  forward_tab_command(*shell_, "tab-index-9");
  EXPECT_EQ(commands(), (std::vector<std::string>{"new", "index:3"}));
  // Every command shows and focuses the main window first.
  EXPECT_TRUE(rt().window("main")->visible);
}

TEST_F(TabCommandAppTest, CloseTabAndCloseWindow) {
  // Tabs not ready: Close Tab on the focused main window hides it, like Close Window.
  ASSERT_TRUE(rt().inject_focus("main", true));
  forward_tab_command(*shell_, "tab-close");
  // The window is hidden, not destroyed, and the page gets no command.
  EXPECT_FALSE(rt().window("main")->visible);
  EXPECT_TRUE(commands().empty());

  shell_->windows->dashboard_tabs_enabled = true;
  ASSERT_TRUE(rt().inject_focus("main", true));
  forward_tab_command(*shell_, "tab-close");
  EXPECT_EQ(commands(), (std::vector<std::string>{"close"}));

  // A secondary window with the focus is closed even with the tabs ready.
  ASSERT_TRUE(rt().inject_focus("main", false));
  ASSERT_TRUE(rt().inject_focus("docs", true));
  forward_tab_command(*shell_, "tab-close");
  // The focused secondary window is handled before the tab flag is looked at: "docs" is destroyed,
  // and the command count stays at the one sent earlier.
  EXPECT_FALSE(rt().window("docs")->alive);
  EXPECT_EQ(commands().size(), 1u);

  // No focused window: Close Window does nothing.
  ASSERT_TRUE(rt().inject_focus("main", false));
  forward_tab_command(*shell_, "close-window");
  EXPECT_TRUE(rt().window("main")->alive);
}

TEST_F(TabCommandAppTest, OpenRequestAsTab) {
  open_request_as_tab(app(), "http://127.0.0.1:47081/docs/x", shell_->log());
  bool sent = false;
  for (const auto& e : rt().emitted()) {
    // The payload must be exactly this object, so an additional key would fail the test too.
    sent |= e.event == kOpenTabEvent &&
            e.payload == nlohmann::json{{"url", "http://127.0.0.1:47081/docs/x"}};
  }
  EXPECT_TRUE(sent);
  EXPECT_NE(log_text().find("new-window request opened as a tab: http://127.0.0.1:47081/docs/x"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::desktop
