/*
 * Sends menu ids to on_menu_event and checks what each one causes in the headless runtime, the
 * desktop log or a list of opened URLs. The fixture builds a main window and a tray whose click
 * handler calls on_menu_event with the same context the tests use, so an injected tray click and a
 * direct call take one path. That context is filled in stages: URL opener and origin first, the
 * login entry while the tray is built, the shell once the app runs.
 */
#include "corvane/shell/window/menu_events.h"

#include <gtest/gtest.h>

#include <mutex>

#include "corvane/framework/autostart.h"
#include "corvane/framework/webview_window.h"
#include "corvane/shell/window/help_menu.h"
#include "corvane/shell/window/server_use_tray.h"
#include "corvane/shell/window/tab_commands.h"
#include "corvane/shell/window/tests/shell_ui_fixture.h"
#include "corvane/shell/window/tray_icon.h"
#include "corvane/shell/window/zoom.h"

namespace corvane::desktop {
namespace {

class MenuEventsTest : public testing::ShellUiTest {
 protected:
  void SetUp() override {
    ctx_ = std::make_shared<MenuEventContext>();
    ctx_->open_url = [this](std::string_view url) {
      std::lock_guard lock(mu_);
      opened_.emplace_back(url);
    };
    ctx_->provisioner_origin = " https://provision.example// ";
    start_app(
        [this](const framework::App& app) -> Result<void> {
          auto w = framework::WebviewWindowBuilder(app, "main", "about:blank").build();
          if (!w) return fail(w.error());
          // The callback receives the login entry before it returns the click handler, which lets
          // the login test read the same checkmark the tray shows.
          auto tray = build_tray_icon(app, [this](framework::MenuEntry login) {
            ctx_->login = login;
            return
                [this](const framework::App&, const std::string& id) { on_menu_event(*ctx_, id); };
          });
          if (!tray) return fail(tray.error());
          app.manage(ServerUseTray{tray->menu});
          return {};
        },
        [](framework::AppBuilder& b) { b.plugin(framework::autostart_plugin()); });
    // Has to follow start_app, which creates shell_ and fills in its app; the context then
    // receives a shell that is ready for use.
    shell_->windows->dashboard_tabs_enabled = true;
    ctx_->shell = *shell_;
  }
  // Event, payload and target must all match, so an event sent to a window other than "main" does
  // not count.
  bool emitted(std::string_view event, const nlohmann::json& payload) {
    for (const auto& e : rt().emitted()) {
      if (e.event == event && e.payload == payload && e.target == "main") return true;
    }
    return false;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::shared_ptr<MenuEventContext> ctx_;
  std::mutex mu_;
  std::vector<std::string> opened_;
};

TEST_F(MenuEventsTest, TrayMenuIsBuiltAsListed) {
  auto tray = rt().tray("corvane");
  ASSERT_TRUE(tray && tray->menu && tray->icon);
  EXPECT_EQ(tray->tooltip, "Corvane");
  EXPECT_EQ(tray->icon->width, 41u);
  EXPECT_EQ(tray->icon->height, 54u);
  std::vector<std::string> ids;
  for (const auto& e : tray->menu->items()) ids.push_back(e.id() + ":" + e.text());
  // Stops the test here on a wrong count, since the lines below index up to 4. Entry 3 is the
  // separator and is checked by kind instead of text.
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[0], "open:Open Corvane");
  EXPECT_EQ(ids[1], "login:Open at Login");
  EXPECT_EQ(ids[2], "updater-check:Check for Updates\u2026");
  EXPECT_EQ(tray->menu->items()[3].kind(), framework::MenuEntryKind::Separator);
  EXPECT_EQ(ids[4], "quit:Quit Corvane");
}

TEST_F(MenuEventsTest, EachIdReachesItsAction) {
  // Through the tray: "open" shows a hidden main window.
  ASSERT_TRUE(get_webview_window(app(), "main")->hide());
  ASSERT_TRUE(rt().inject_menu_click("open"));
  // Polled because the injected click need not have been handled by the time the injection
  // returns.
  EXPECT_TRUE(rt().wait_until([&] { return rt().window("main")->visible; }));

  on_menu_event(*ctx_, "reload");
  EXPECT_EQ(rt().window("main")->reloads, 1);

  // The level starts at 1.0, so one step in logs 110% and one step out logs 100%. The log keeps
  // earlier lines, so a reset to 100% could not be told apart there; the level itself is read
  // instead.
  on_menu_event(*ctx_, "zoom-in");
  EXPECT_NE(log_text().find("zoom: 110%"), std::string::npos);
  on_menu_event(*ctx_, "zoom-out");
  EXPECT_NE(log_text().find("zoom: 100%"), std::string::npos);
  on_menu_event(*ctx_, "zoom-actual-size");
  EXPECT_DOUBLE_EQ(current_zoom_level(*shell_->windows), 1.0);

  on_menu_event(*ctx_, "tab-new");
  EXPECT_TRUE(emitted(kTabCommandEvent, {{"command", "new"}}));
  // Has no check of its own; the search for "failed" at the end of the test covers it.
  on_menu_event(*ctx_, "tab-index-9");
  on_menu_event(*ctx_, "help-docs");
  EXPECT_TRUE(emitted(kHelpMenuEvent, {{"action", "docs"}}));
  on_menu_event(*ctx_, "help-account");
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://provision.example/account"}));

  // The payload is the whole id, prefix included, and "voice-agent:" is passed on even with
  // nothing after the colon.
  for (const char* id : {"voice-mute", "voice-mic-off", "voice-agent:", "voice-agent:b1"}) {
    on_menu_event(*ctx_, id);
    EXPECT_TRUE(emitted("corvane://voice-tray-action", id)) << id;
  }
  // Counted before the loop so that these ids can be shown to emit nothing. "VOICE-MUTE" differs
  // from a forwarded id in case alone, so matching is case-sensitive.
  const auto before = rt().emitted().size();
  for (const char* id : {"updater-check", "rerudad-pause", "unknown", "VOICE-MUTE"}) {
    on_menu_event(*ctx_, id);
  }
  EXPECT_EQ(rt().emitted().size(), before);
  EXPECT_EQ(log_text().find("failed"), std::string::npos);
}

TEST_F(MenuEventsTest, LoginTogglesAndShowsWhatTheFacilityReports) {
  EXPECT_FALSE(*ctx_->login->is_checked());
  on_menu_event(*ctx_, "login");
  EXPECT_TRUE(rt().autostart());
  EXPECT_TRUE(*ctx_->login->is_checked());
  on_menu_event(*ctx_, "login");
  EXPECT_FALSE(rt().autostart());
  EXPECT_FALSE(*ctx_->login->is_checked());

  // With the change refused, the checkmark must stay where the facility left it, not show the
  // state the click asked for.
  rt().fail_autostart("registry says no");
  on_menu_event(*ctx_, "login");
  EXPECT_NE(log_text().find("open-at-login change failed: "), std::string::npos);
  EXPECT_FALSE(*ctx_->login->is_checked());
}

TEST_F(MenuEventsTest, AccountPageAddress) {
  EXPECT_EQ(account_page_url("https://p.example///"), "https://p.example/account");
  EXPECT_EQ(account_page_url("  "), std::nullopt);
  EXPECT_EQ(account_page_url("not a url"), std::nullopt);
  // Nothing remains of this origin once its slashes are stripped, so the click logs a line and
  // leaves the opener uncalled.
  ctx_->provisioner_origin = "//";
  on_menu_event(*ctx_, "help-account");
  EXPECT_NE(log_text().find("no provisioner: account page not opened"), std::string::npos);
  EXPECT_TRUE(opened().empty());
}

TEST_F(MenuEventsTest, QuitEndsTheLoop) {
  on_menu_event(*ctx_, "quit");
  EXPECT_TRUE(rt().wait_until([&] { return rt().loop_ended(); }));
}

}  // namespace
}  // namespace corvane::desktop
