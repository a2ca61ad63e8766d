/*
 * Builds the application's menu bar on top of the framework's default one and installs it in a
 * single step at the end. build_app_menu runs the stages in order on one Menu: the View entries,
 * then File and Tab, Help, the About item and the updater's item. A failure in the first stage or
 * in the installation gives up the menu, while the stages between them log their error and let the
 * build go on. The helpers find submenus by their visible text, so the labels matched here must
 * agree with those of the default menu.
 */
#include "corvane/shell/window/app_menu.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "corvane/framework/context.h"
#include "corvane/shell/diagnostics/diagnostics_services.h"
#include "corvane/shell/updater/updater_services.h"

namespace corvane::desktop {
namespace {

using framework::Menu;
using framework::MenuEntry;
using framework::MenuEntryKind;

Result<MenuEntry> item(const framework::App& app, std::string id, std::string text,
                       std::optional<std::string> accelerator = std::nullopt) {
  return MenuEntry::item(app, std::move(id), std::move(text), true, std::move(accelerator));
}

// Returns copies of the entries in menu order. Callers insert and remove through these copies and
// rely on the menu itself changing with them.
std::vector<MenuEntry> submenus(const Menu& menu) {
  std::vector<MenuEntry> out;
  for (const auto& entry : menu.items()) {
    if (entry.kind() == MenuEntryKind::Submenu) out.push_back(entry);
  }
  return out;
}

// Takes the first submenu whose text matches exactly, including case and any "&" in the label.
std::optional<MenuEntry> submenu_by_text(const std::vector<MenuEntry>& subs,
                                         std::string_view text) {
  for (const auto& sub : subs) {
    if (sub.text() == text) return sub;
  }
  return std::nullopt;
}

// Looks at the top level only and does not search inside submenus.
std::optional<std::size_t> index_of_id(const Menu& menu, const std::string& id) {
  const auto items = menu.items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].id() == id) return i;
  }
  return std::nullopt;
}

Result<MenuEntry> build_tab_submenu(const framework::App& app) {
  struct Row {
    const char* id;
    const char* text;
    const char* accel;
  };
  // A row of null pointers stands for a separator; the loop tests `id` alone. The order of the
  // rows is the order in the menu.
  static constexpr Row kHead[] = {
      {"tab-new", "New Tab", "CmdOrCtrl+T"},
      {"tab-close", "Close Tab", "CmdOrCtrl+W"},
      {"tab-reopen", "Reopen Closed Tab", "CmdOrCtrl+Shift+T"},
      {nullptr, nullptr, nullptr},
      {"tab-next", "Show Next Tab", "Ctrl+Tab"},
      {"tab-prev", "Show Previous Tab", "Ctrl+Shift+Tab"},
      {nullptr, nullptr, nullptr},
      {"tab-back", "Back", "CmdOrCtrl+["},
      {"tab-forward", "Forward", "CmdOrCtrl+]"},
      {nullptr, nullptr, nullptr},
  };
  std::vector<MenuEntry> entries;
  for (const Row& row : kHead) {
    auto entry = row.id ? item(app, row.id, row.text, row.accel) : MenuEntry::separator(app);
    if (!entry) return fail(entry.error());
    entries.push_back(*entry);
  }
  auto tab = MenuEntry::submenu(app, "", "Tab", true, std::move(entries));
  if (!tab) return tab;
  // For n = 1 this makes id "tab-index-1", text "Tab 1" and accelerator "CmdOrCtrl+1". The loop
  // stops at 8 because 9 is used for the last tab below.
  for (int n = 1; n <= 8; ++n) {
    auto entry = item(app, fmt::format("tab-index-{}", n), fmt::format("Tab {}", n),
                      fmt::format("CmdOrCtrl+{}", n));
    if (!entry) return fail(entry.error());
    if (auto added = tab->append(*entry); !added) return fail(added.error());
  }
  auto last = item(app, "tab-last", "Last Tab", "CmdOrCtrl+9");
  if (!last) return fail(last.error());
  if (auto added = tab->append(*last); !added) return fail(added.error());
  return tab;
}

// Steps 1 to 3 and 8 of the build; any failure means no application menu at all.
Result<Menu> base_with_view(const framework::App& app) {
  auto menu = Menu::default_menu_bar(app);
  if (!menu) return menu;
  std::vector<MenuEntry> view;
  // The list creates its five entries before the loop checks the first of them. No submenu has
  // been changed yet when one of them fails.
  for (auto entry : {item(app, "reload", "Reload", "CmdOrCtrl+R"), MenuEntry::separator(app),
                     item(app, "zoom-actual-size", "Actual Size", "CmdOrCtrl+0"),
                     item(app, "zoom-in", "Zoom In", "CmdOrCtrl+="),
                     item(app, "zoom-out", "Zoom Out", "CmdOrCtrl+-")}) {
    if (!entry) return fail(entry.error());
    view.push_back(*entry);
  }
  // An existing View menu keeps its entries: the five new ones go to positions 0 to 4 and a
  // separator to position 5, right above the old content. A new View menu needs no such separator.
  if (auto existing = submenu_by_text(submenus(*menu), "View")) {
    for (std::size_t i = 0; i < view.size(); ++i) {
      if (auto r = existing->insert(view[i], i); !r) return fail(r.error());
    }
    auto sep = MenuEntry::separator(app);
    if (!sep) return fail(sep.error());
    if (auto r = existing->insert(*sep, view.size()); !r) return fail(r.error());
  } else {
    auto sub = MenuEntry::submenu(app, "", "View", true, std::move(view));
    if (!sub) return fail(sub.error());
    if (auto r = menu->append(*sub); !r) return fail(r.error());
  }
  return menu;
}

}  // namespace

// Replaces the stock close entries with "Close Window" at the top of File, then adds the Tab
// submenu. The stock ones are removed from every submenu, as they need not be in File.
Result<void> build_file_menu(const framework::App& app, const Menu& menu) {
  const auto subs = submenus(menu);
  for (const auto& sub : subs) {
    auto entries = sub.items();
    if (!entries) return fail(entries.error());
    for (const auto& entry : *entries) {
      // Only the framework's predefined entries are candidates, so an ordinary item with the same
      // text stays. The texts compared are the spellings matched here, one of them with "&"
      // marking its access key.
      if (entry.kind() != MenuEntryKind::Standard) continue;
      const std::string text = entry.text();
      if (text == "Close" || text == "Close Window" || text == "C&lose Window") {
        if (auto r = sub.remove(entry); !r) return r;
      }
    }
  }
  auto close = item(app, "close-window", "Close Window", "CmdOrCtrl+Shift+W");
  if (!close) return fail(close.error());
  if (auto file = submenu_by_text(subs, "File")) {
    if (auto r = file->insert(*close, 0); !r) return r;
  } else {
    auto sub = MenuEntry::submenu(app, "", "File", true, {*close});
    if (!sub) return fail(sub.error());
    if (auto r = menu.append(*sub); !r) return r;
  }
  auto tab = build_tab_submenu(app);
  if (!tab) return fail(tab.error());
  // Tab goes directly before Window, or to the end when there is no Window menu. The index is read
  // from the menu now, after File may have been appended: with File, Edit, Window it is 2, and
  // Window moves to 3.
  std::optional<std::size_t> at;
  if (auto window = submenu_by_text(subs, "Window")) at = index_of_id(menu, window->id());
  return at ? menu.insert(*tab, *at) : menu.append(*tab);
}

Result<void> build_help_menu(const framework::App& app, const Menu& menu) {
  std::optional<MenuEntry> help;
  // Help is found by its id, unlike the other submenus, and the kind is checked as well because
  // the code appends to it.
  for (const auto& entry : menu.items()) {
    if (entry.id() == framework::kHelpMenuId) {
      help = entry;
      break;
    }
  }
  if (!help || help->kind() != MenuEntryKind::Submenu) {
    return fail("the menu bar has no Help menu");
  }
  // The three entries are created before the first is appended, so a failed creation leaves Help
  // as it was.
  auto docs = item(app, "help-docs", "Corvane Documentation");
  if (!docs) return fail(docs.error());
  auto account = item(app, "help-account", "Manage Account on the Web");
  if (!account) return fail(account.error());
  auto sep = MenuEntry::separator(app);
  if (!sep) return fail(sep.error());
  for (const auto& entry : {*docs, *sep, *account}) {
    if (auto r = help->append(entry); !r) return r;
  }
  return {};
}

Result<void> replace_about_item(const framework::App& app, const Menu& menu) {
  const framework::AppConfig& config = app.config();
  framework::AboutMetadata about{config.product_name, version_label(config.version), "",
                                 config.copyright};
  for (const auto& sub : submenus(menu)) {
    auto entries = sub.items();
    if (!entries) return fail(entries.error());
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const MenuEntry& entry = (*entries)[i];
      const std::string text = entry.text();
      if (entry.kind() != MenuEntryKind::Standard || text.size() <= 5 ||
          !text.starts_with("About ")) {
        continue;
      }
      if (auto r = sub.remove(entry); !r) return r;
      auto replacement =
          MenuEntry::standard(app, framework::StandardItem::About, std::string(), about);
      if (!replacement) return fail(replacement.error());
      // Removing entry i moves the later ones up by one, so inserting at i puts the new item in
      // the old one's place. Returning here ends the search after one replacement.
      return sub.insert(*replacement, i);
    }
  }
  return {};
}

std::optional<MenuEntry> build_app_menu(const framework::App& app, const LogFn& log) {
  auto menu = base_with_view(app);
  if (!menu) {
    log(fmt::format("app menu not installed: {}", menu.error().message));
    return std::nullopt;
  }
  if (auto r = build_file_menu(app, *menu); !r) {
    // Covers both File and Tab, since build_file_menu makes the two. Changes made before the
    // failure stay in the menu that gets installed.
    log(fmt::format("tab menu not added: {}", r.error().message));
  }
  if (auto r = build_help_menu(app, *menu); !r) {
    log(fmt::format("help menu items not added: {}", r.error().message));
  }
  if (auto r = replace_about_item(app, *menu); !r) {
    log(fmt::format("About item not replaced: {}", r.error().message));
  }
  std::optional<MenuEntry> updater_item;
  if (auto made = build_updater_menu(app, *menu, log)) {
    updater_item = *made;
  } else {
    log(fmt::format("app menu updater item not added: {}", made.error().message));
  }
  // Comes after every stage, so the app receives the finished menu and not one still being
  // changed.
  if (auto r = app.set_menu(*menu); !r) {
    log(fmt::format("app menu not installed: {}", r.error().message));
    return std::nullopt;
  }
  // Empty also when only the updater's item failed, so an empty result does not mean that no menu
  // was installed.
  return updater_item;
}

// A failure is logged with the window's label and not reported to the caller; the window then
// keeps its menu.
void remove_window_menu(const framework::WebviewWindow& window, const LogFn& log) {
  if (auto r = window.remove_menu(); !r) {
    log(fmt::format("menu not removed from {}: {}", window.label(), r.error().message));
  }
}

}  // namespace corvane::desktop
