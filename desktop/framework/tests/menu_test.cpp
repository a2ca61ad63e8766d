/*
 * Exercises menu bars, tray menus and their entries against a headless runtime that stands in for
 * the desktop. The fixture starts an app for a test and registers an app-wide menu handler that
 * records the ids it is given. The tests build entries, install them through set_menu or a tray
 * builder, then inject clicks or key presses into the runtime. Outcomes are read back from the
 * recorded ids, the entry handles and the runtime's records of windows and trays.
 */
#include "corvane/framework/menu.h"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/framework/app_builder.h"
#include "corvane/framework/headless/headless_runtime.h"
#include "corvane/framework/tray.h"
#include "corvane/framework/webview_window.h"
#include "headless_fixture.h"

namespace corvane::framework {
namespace {

using headless::HeadlessRuntime;

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::make_shared<HeadlessRuntime>();
    rt_->set_auto_page_load(false);
    AppBuilder b(rt_);
    running_ = testing::start(b, rt_);
    ASSERT_TRUE(running_);
    // The lock allows the handler to run on a thread other than the test body, which reads the
    // same vector through clicks().
    app().on_menu_event([this](const App&, const std::string& id) {
      std::lock_guard lock(mu_);
      clicks_.push_back(id);
    });
  }
  const App& app() { return running_->app(); }
  std::vector<std::string> clicks() {
    std::lock_guard lock(mu_);
    return clicks_;
  }
  // Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
  // that returns an entry. Entries start enabled, and accel is parsed during creation.
  MenuEntry Item(const char* id, const char* text, std::optional<std::string> accel = {}) {
    auto e = MenuEntry::item(app(), id, text, true, std::move(accel));
    EXPECT_TRUE(e) << e.error().message;
    return *e;
  }
  // Writes a separator as a dash, so one list comparison checks labels, order and separator
  // positions together.
  static std::vector<std::string> texts(const std::vector<MenuEntry>& entries) {
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e.kind() == MenuEntryKind::Separator ? "-" : e.text());
    return out;
  }

  std::shared_ptr<HeadlessRuntime> rt_;
  std::unique_ptr<testing::RunningApp> running_;
  std::mutex mu_;
  std::vector<std::string> clicks_;
};

TEST_F(MenuTest, DefaultMenuBarHasTheStandardMenus) {
  auto bar = Menu::default_menu_bar(app());
  ASSERT_TRUE(bar);
  auto top = bar->items();
  // StandardItemsActWithoutReachingTheHandler depends on this order too, since it picks Copy,
  // About and Exit by index.
  ASSERT_EQ(texts(top), (std::vector<std::string>{"File", "Edit", "Window", "Help"}));
  EXPECT_EQ(top[2].id(), kWindowMenuId);
  EXPECT_EQ(top[3].id(), kHelpMenuId);
  EXPECT_EQ(texts(*top[0].items()), (std::vector<std::string>{"Close", "&Exit"}));
  EXPECT_EQ(texts(*top[1].items()), (std::vector<std::string>{"Undo", "Redo", "-", "Cu&t", "&Copy",
                                                              "&Paste", "Select &All"}));
  EXPECT_EQ(texts(*top[2].items()),
            (std::vector<std::string>{"&Minimize", "Ma&ximize", "Close Window"}));
  auto help = *top[3].items();
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help[0].standard_kind(), StandardItem::About);
  EXPECT_EQ(help[0].about()->name, "Corvane");
  EXPECT_EQ(help[0].about()->version, "2.0.1-7");
  for (auto& sub : top) {
    // A named copy keeps the list alive during the inner loop; before C++23 a range-for does not
    // extend the life of a temporary that is dereferenced in its header.
    auto entries = *sub.items();
    for (auto& e : entries) {
      EXPECT_TRUE(e.kind() == MenuEntryKind::Standard || e.kind() == MenuEntryKind::Separator);
    }
  }
}

TEST_F(MenuTest, EntriesCanBeInsertedAppendedRemovedAndChanged) {
  auto tab =
      MenuEntry::submenu(app(), "", "Tab", true, {Item("tab-new", "New Tab", "CmdOrCtrl+T")});
  ASSERT_TRUE(tab);
  EXPECT_FALSE(tab->id().empty());
  auto sep = *MenuEntry::separator(app());
  ASSERT_TRUE(tab->append(sep));
  // The part of the text after the tab character is not kept in the label. The order goes from New
  // Tab, separator to Close Tab, New Tab, separator, since index 0 puts the entry in front.
  ASSERT_TRUE(tab->insert(Item("tab-close", "Close Tab\tCtrl+W"), 0));
  EXPECT_EQ(texts(*tab->items()), (std::vector<std::string>{"Close Tab", "New Tab", "-"}));
  auto out_of_range = tab->insert(Item("x", "X"), 9);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message, "menu index 9 is out of range (3 entries)");
  ASSERT_TRUE(tab->remove(sep));
  EXPECT_EQ(tab->items()->size(), 2u);
  EXPECT_FALSE(tab->remove(sep));
  EXPECT_FALSE(tab->append(*tab));  // a submenu cannot hold itself
  // A separator has no children and no text, so both calls return an error rather than quietly
  // doing nothing.
  EXPECT_FALSE(sep.items());
  EXPECT_FALSE(sep.set_text("x"));

  // After the removal, index 1 is New Tab. The handle refers to the entry inside the submenu,
  // which is why the bar built further down finds it as Open Tab.
  auto item = tab->items()->at(1);
  ASSERT_TRUE(item.set_text("Open Tab"));
  ASSERT_TRUE(item.set_enabled(false));
  EXPECT_EQ(item.text(), "Open Tab");
  EXPECT_FALSE(item.is_enabled());
  EXPECT_EQ(item.accelerator()->to_string(), "Ctrl+T");
  // is_checked returns a result, so without a dereference this expects the call to fail on a plain
  // item; it does not test for an unchecked state.
  EXPECT_FALSE(item.is_checked());

  auto check = MenuEntry::check_item(app(), "login", "Open at Login", true, false, std::nullopt);
  ASSERT_TRUE(check);
  ASSERT_TRUE(check->set_checked(true));
  EXPECT_TRUE(*check->is_checked());

  auto bad = MenuEntry::item(app(), "x", "X", true, "Hyper+X");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid accelerator Hyper+X: unknown modifier Hyper");

  auto bar = Menu::create(app(), {*tab});
  ASSERT_TRUE(bar);
  // The search goes down into submenus: tab-new is a child of Tab, not a top-level entry of the
  // bar.
  EXPECT_EQ(bar->find("tab-new")->text(), "Open Tab");
  EXPECT_FALSE(bar->find("missing"));
}

TEST_F(MenuTest, ClicksAndAcceleratorsReachTheOneHandler) {
  auto tab = *MenuEntry::submenu(
      app(), "", "Tab", true,
      {Item("tab-next", "Show Next Tab", "Ctrl+Tab"), Item("tab-back", "Back", "CmdOrCtrl+["),
       Item("tab-index-1", "Tab 1", "CmdOrCtrl+1")});
  auto zoom = Item("zoom-in", "Zoom In", "CmdOrCtrl+=");
  auto off = Item("reload", "Reload", "CmdOrCtrl+R");
  ASSERT_TRUE(off.set_enabled(false));
  auto bar = *Menu::create(app(), {tab, zoom, off});
  ASSERT_TRUE(app().set_menu(bar));
  auto tray_item = Item("open", "Open", "Ctrl+Shift+O");
  // The tray menu brings its own accelerator, and Ctrl+Shift+O pressed in the window must reach it
  // although the item is not in the menu bar.
  ASSERT_TRUE(TrayIconBuilder("corvane").menu(*Menu::create(app(), {tray_item})).build(app()));
  auto w = WebviewWindowBuilder(app(), "main", "index.html").build();
  ASSERT_TRUE(w);
  EXPECT_TRUE(rt_->window("main")->has_menu);

  // A consumed key runs an item and is kept from the page. Ctrl+Shift+Tab is not consumed because
  // the extra modifier breaks the match with Ctrl+Tab, Ctrl+R because its item is disabled, and
  // plain A because no item claims it; those three are the keys_to_page counted below.
  struct Case {
    KeyPress press;
    bool consumed;
  } cases[] = {
      {{kControl, "Tab"}, true},        {{kControl, "["}, true},
      {{kControl, "1"}, true},          {{kControl, "="}, true},
      {{kControl | kShift, "O"}, true}, {{kControl | kShift, "Tab"}, false},
      {{kControl, "R"}, false},         {{kNoModifier, "A"}, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(*rt_->inject_key_press("main", c.press), c.consumed) << c.press.key;
  }
  EXPECT_EQ(clicks(),
            (std::vector<std::string>{"tab-next", "tab-back", "tab-index-1", "zoom-in", "open"}));
  EXPECT_EQ(rt_->window("main")->keys_to_page.size(), 3u);

  // Injection succeeds even when no event follows. Five ids came from the keys, and only zoom-in
  // and open add one here, giving seven.
  ASSERT_TRUE(rt_->inject_menu_click("zoom-in"));
  ASSERT_TRUE(rt_->inject_menu_click("reload"));   // disabled: no event
  ASSERT_TRUE(rt_->inject_menu_click("unknown"));  // no such item: no event
  ASSERT_TRUE(rt_->inject_menu_click("open"));
  EXPECT_EQ(clicks().size(), 7u);
  EXPECT_EQ(clicks().back(), "open");
}

TEST_F(MenuTest, CheckItemsFlipWhenChosen) {
  auto login = *MenuEntry::check_item(app(), "login", "Open at Login", true, false, std::nullopt);
  ASSERT_TRUE(TrayIconBuilder("corvane").menu(*Menu::create(app(), {login})).build(app()));
  ASSERT_TRUE(rt_->inject_menu_click("login"));
  // The item starts unchecked and one click flips it. The login handle sees the change although
  // the menu was built from a copy of it, and the handler still receives the id.
  EXPECT_TRUE(*login.is_checked());
  EXPECT_EQ(clicks(), (std::vector<std::string>{"login"}));
}

TEST_F(MenuTest, StandardItemsActWithoutReachingTheHandler) {
  auto bar = *Menu::default_menu_bar(app());
  ASSERT_TRUE(app().set_menu(bar));
  auto w = WebviewWindowBuilder(app(), "main", "index.html").build();
  ASSERT_TRUE(w);
  // The separator counts as a position: Undo 0, Redo 1, separator 2, Cut 3, Copy 4.
  auto edit = bar.items()[1].items()->at(4);  // Copy
  auto about = bar.items()[3].items()->at(0);
  ASSERT_TRUE(rt_->inject_menu_click(edit.id()));
  ASSERT_TRUE(rt_->inject_menu_click(about.id()));
  EXPECT_EQ(rt_->window("main")->edit_commands, (std::vector<StandardItem>{StandardItem::Copy}));
  ASSERT_EQ(rt_->abouts().size(), 1u);
  EXPECT_EQ(rt_->abouts()[0].name, "Corvane");
  auto quit = bar.items()[0].items()->at(1);
  ASSERT_TRUE(rt_->inject_menu_click(quit.id()));
  auto r = running_->result();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 0);
  EXPECT_TRUE(clicks().empty());
}

TEST_F(MenuTest, RemoveMenuTakesTheBarOffOneWindow) {
  ASSERT_TRUE(app().set_menu(*Menu::default_menu_bar(app())));
  auto main = WebviewWindowBuilder(app(), "main", "index.html").build();
  auto docs = WebviewWindowBuilder(app(), "docs", "https://docs.example/").build();
  ASSERT_TRUE(main && docs);
  ASSERT_TRUE(docs->remove_menu());
  EXPECT_TRUE(rt_->window("main")->has_menu);
  EXPECT_FALSE(rt_->window("docs")->has_menu);
  // Installing a new bar later leaves a window that removed it without one.
  ASSERT_TRUE(app().set_menu(*Menu::default_menu_bar(app())));
  EXPECT_FALSE(rt_->window("docs")->has_menu);
}

TEST_F(MenuTest, TrayIconOperationsAndLiveMenu) {
  // Two by two pixels at four bytes each need 16 bytes; the bad icon below offers 3 and its build
  // fails.
  RgbaImage icon{2, 2, std::vector<std::uint8_t>(16, 255)};
  auto open = Item("open", "Open");
  auto menu = *Menu::create(app(), {open});
  auto tray = TrayIconBuilder("corvane").icon(icon).tooltip("Corvane").menu(menu).build(app());
  ASSERT_TRUE(tray) << tray.error().message;
  auto dup = TrayIconBuilder("corvane").build(app());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "a tray icon with id corvane already exists");
  EXPECT_FALSE(TrayIconBuilder("bad").icon(RgbaImage{2, 2, {1, 2, 3}}).build(app()));

  auto found = tray_by_id(app(), "corvane");
  ASSERT_TRUE(found);
  EXPECT_FALSE(tray_by_id(app(), "other"));
  ASSERT_TRUE(found->set_tooltip("Updating"));
  ASSERT_TRUE(found->set_title("50%"));
  ASSERT_TRUE(found->set_icon(RgbaImage{1, 1, {0, 0, 0, 255}}));
  auto rec = rt_->tray("corvane");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->tooltip, "Updating");
  EXPECT_EQ(rec->title, "50%");
  EXPECT_EQ(rec->icon->width, 1u);
  // An empty optional clears the title and leaves the tooltip as it was.
  ASSERT_TRUE(found->set_title(std::nullopt));
  EXPECT_EQ(rt_->tray("corvane")->title, std::nullopt);
  EXPECT_EQ(found->tooltip(), "Updating");

  // The installed menu is live: an insert shows at once and its item is clickable.
  int redraws = rt_->menu_redraws();
  auto install = Item("updater-install", "Restart to Update");
  ASSERT_TRUE(found->menu()->insert(install, 0));
  ASSERT_TRUE(rt_->wait_until([&] { return rt_->menu_redraws() > redraws; }));
  EXPECT_EQ(texts(rt_->tray("corvane")->menu->items()),
            (std::vector<std::string>{"Restart to Update", "Open"}));
  ASSERT_TRUE(rt_->inject_menu_click("updater-install"));
  EXPECT_EQ(clicks(), (std::vector<std::string>{"updater-install"}));
}

TEST_F(MenuTest, TrayBuilderHandlerReceivesMenuBarChoicesToo) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto bar_item = Item("reload", "Reload");
  ASSERT_TRUE(app().set_menu(*Menu::create(app(), {bar_item})));
  ASSERT_TRUE(TrayIconBuilder("corvane")
                  .menu(*Menu::create(app(), {Item("quit", "Quit")}))
                  .on_menu_event([&](const App&, const std::string& id) {
                    std::lock_guard lock(mu);
                    seen.push_back(id);
                  })
                  .build(app()));
  ASSERT_TRUE(rt_->inject_menu_click("reload"));
  ASSERT_TRUE(rt_->inject_menu_click("quit"));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"reload", "quit"}));
}

}  // namespace
}  // namespace corvane::framework
