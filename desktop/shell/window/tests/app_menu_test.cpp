/*
 * Checks the application menu against a test runtime: its layout, the id each shortcut delivers,
 * its removal from a single window, and how it is built from unusual base bars. The fixture builds
 * the menu and a main window inside the app's setup callback and records each menu event id in a
 * list guarded by a mutex. Tests inject key presses and then wait for the list to fill, since
 * clicks may arrive after the press returns. Menu contents are compared as flat lists of text, so
 * a changed label, shortcut, separator or order fails the test.
 */
#include "corvane/shell/window/app_menu.h"

#include <gtest/gtest.h>

#include <mutex>

#include "corvane/framework/menu.h"
#include "corvane/framework/webview_window.h"
#include "corvane/shell/window/tests/shell_ui_fixture.h"

namespace corvane::desktop {
namespace {

using framework::MenuEntry;
using framework::MenuEntryKind;

// "text[accelerator]" per entry, "-" for a separator.
std::vector<std::string> describe(const MenuEntry& sub) {
  // An entry "New Tab" with a shortcut reads "New Tab[Ctrl+T]"; one without a shortcut is its bare
  // text, with any "&" mnemonic mark kept.
  std::vector<std::string> out;
  const auto entries = sub.items();
  // An entry without a list of children yields a marker, so the comparison fails with a readable
  // text instead of reading a missing list.
  if (!entries) return {"<not a submenu>"};
  for (const auto& e : *entries) {
    if (e.kind() == MenuEntryKind::Separator) {
      out.push_back("-");
      continue;
    }
    std::string text = e.text();
    if (auto a = e.accelerator()) text += "[" + a->to_string() + "]";
    out.push_back(text);
  }
  return out;
}

class AppMenuTest : public testing::ShellUiTest {
 protected:
  void SetUp() override {
    start_app([this](const framework::App& app) -> Result<void> {
      updater_item_ = build_app_menu(app, shell_->log());
      app.on_menu_event([this](const framework::App&, const std::string& id) {
        std::lock_guard lock(mu_);
        clicks_.push_back(id);
      });
      auto w = framework::WebviewWindowBuilder(app, "main", "about:blank").build();
      if (!w) return fail(w.error());
      return {};
    });
  }
  // Returns a copy made under the lock, so a test can compare the list while the handler may still
  // be appending to it.
  std::vector<std::string> clicks() {
    std::lock_guard lock(mu_);
    return clicks_;
  }
  std::optional<MenuEntry> updater_item_;
  std::mutex mu_;
  std::vector<std::string> clicks_;
};

TEST_F(AppMenuTest, MenuBarStructure) {
  auto menu = app_menu(app());
  ASSERT_TRUE(menu);
  std::vector<std::string> titles;
  for (const auto& sub : menu->items()) titles.push_back(sub.text());
  // The titles are compared in order, and the indexes into items below rely on it, which is why
  // this check ends the test when it fails.
  ASSERT_EQ(titles, (std::vector<std::string>{"File", "Edit", "Tab", "Window", "Help", "View"}));
  const auto items = menu->items();
  using V = std::vector<std::string>;
  EXPECT_EQ(describe(items[0]), (V{"Close Window[Ctrl+Shift+W]", "&Exit"}));
  EXPECT_EQ(describe(items[1]), (V{"Undo", "Redo", "-", "Cu&t", "&Copy", "&Paste", "Select &All"}));
  EXPECT_EQ(
      describe(items[2]),
      (V{"New Tab[Ctrl+T]", "Close Tab[Ctrl+W]", "Reopen Closed Tab[Ctrl+Shift+T]", "-",
         "Show Next Tab[Ctrl+Tab]", "Show Previous Tab[Ctrl+Shift+Tab]", "-", "Back[Ctrl+[]",
         "Forward[Ctrl+]]", "-", "Tab 1[Ctrl+1]", "Tab 2[Ctrl+2]", "Tab 3[Ctrl+3]", "Tab 4[Ctrl+4]",
         "Tab 5[Ctrl+5]", "Tab 6[Ctrl+6]", "Tab 7[Ctrl+7]", "Tab 8[Ctrl+8]", "Last Tab[Ctrl+9]"}));
  EXPECT_EQ(describe(items[3]), (V{"&Minimize", "Ma&ximize"}));
  EXPECT_EQ(describe(items[4]), (V{"Check for Updates\u2026", "-", "&About",
                                   "Corvane Documentation", "-", "Manage Account on the Web"}));
  EXPECT_EQ(describe(items[5]), (V{"Reload[Ctrl+R]", "-", "Actual Size[Ctrl+0]", "Zoom In[Ctrl+=]",
                                   "Zoom Out[Ctrl+-]"}));
  ASSERT_TRUE(updater_item_);
  EXPECT_EQ(updater_item_->id(), "updater-app-menu");
  // The structure alone would not show a step that was skipped and only logged, so the log must be
  // free of these two messages as well.
  EXPECT_EQ(log_text().find("About item not replaced"), std::string::npos);
  EXPECT_EQ(log_text().find("not installed"), std::string::npos);
}

TEST_F(AppMenuTest, AcceleratorsDeliverTheirIds) {
  using framework::kControl;
  using framework::kShift;
  // The table takes both ends of the numbered tabs, 1 and 8, and then 9, which delivers "tab-last"
  // and not a ninth index.
  const std::pair<framework::KeyPress, std::string> cases[] = {
      {{kControl, "T"}, "tab-new"},
      {{kControl, "W"}, "tab-close"},
      {{kControl | kShift, "T"}, "tab-reopen"},
      {{kControl | kShift, "W"}, "close-window"},
      {{kControl, "Tab"}, "tab-next"},
      {{kControl | kShift, "Tab"}, "tab-prev"},
      {{kControl, "["}, "tab-back"},
      {{kControl, "]"}, "tab-forward"},
      {{kControl, "1"}, "tab-index-1"},
      {{kControl, "8"}, "tab-index-8"},
      {{kControl, "9"}, "tab-last"},
      {{kControl, "R"}, "reload"},
      {{kControl, "0"}, "zoom-actual-size"},
      {{kControl, "="}, "zoom-in"},
      {{kControl, "-"}, "zoom-out"},
  };
  std::vector<std::string> expected;
  for (const auto& [press, id] : cases) {
    auto consumed = rt().inject_key_press("main", press);
    // The first check is that the press could be injected at all, the second that a menu shortcut
    // consumed it.
    ASSERT_TRUE(consumed);
    EXPECT_TRUE(*consumed) << id;
    expected.push_back(id);
  }
  // Waits for the count and then compares the whole list, so a wrong id, a duplicate or a changed
  // order fails even when enough clicks have arrived.
  EXPECT_TRUE(rt().wait_until([&] { return clicks().size() >= expected.size(); }));
  EXPECT_EQ(clicks(), expected);
}

TEST_F(AppMenuTest, SecondaryWindowsLoseTheBar) {
  auto docs = framework::WebviewWindowBuilder(app(), "docs", "about:blank").build();
  ASSERT_TRUE(docs);
  // The new window starts with the bar, which proves there is something to remove; the main
  // window's bar at the end shows that the removal touches one window only.
  EXPECT_TRUE(rt().window("docs")->has_menu);
  remove_window_menu(*docs, shell_->log());
  EXPECT_FALSE(rt().window("docs")->has_menu);
  EXPECT_TRUE(rt().window("main")->has_menu);
}

TEST_F(AppMenuTest, BaseBarsWithoutFileOrWindowAndWithView) {
  const framework::App& a = app();
  auto own = [&](std::string text, std::vector<MenuEntry> entries, std::string id = "") {
    return *MenuEntry::submenu(a, std::move(id), std::move(text), true, std::move(entries));
  };
  // This bar has neither File nor Window, and its standard Close Window item sits under Edit.
  auto bar = framework::Menu::create(
      a, {own("Edit", {*MenuEntry::standard(a, framework::StandardItem::CloseWindow)}),
          own("Help", {}, std::string(framework::kHelpMenuId))});
  ASSERT_TRUE(bar);
  ASSERT_TRUE(build_file_menu(a, *bar));
  std::vector<std::string> titles;
  for (const auto& sub : bar->items()) titles.push_back(sub.text());
  // No Window: Tab at the end; no File: a new File holding only Close Window.
  EXPECT_EQ(titles, (std::vector<std::string>{"Edit", "Help", "File", "Tab"}));
  // Edit ends up empty: the standard Close Window item is taken out of it, and the new File menu
  // holds the one with its own shortcut.
  EXPECT_TRUE(describe(bar->items()[0]).empty());
  EXPECT_EQ(describe(bar->items()[2]), (std::vector<std::string>{"Close Window[Ctrl+Shift+W]"}));

  // Without a Help menu there is nothing to fill in, so the builder must fail with an error that
  // names the menu.
  auto no_help = framework::Menu::create(a, {own("File", {})});
  auto missing = build_help_menu(a, *no_help);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("Help menu"), std::string::npos);
}

}  // namespace
}  // namespace corvane::desktop
