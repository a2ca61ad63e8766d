#pragma once
// Menus as a shared model: a menu bar or tray menu (`Menu`) holds entries (`MenuEntry`): plain
// items (id, text, accelerator), check items, separators, submenus and standard items whose
// action the framework performs itself. Entries are handles; a change to one shows in every
// installed menu that holds it (the backend redraws on the main thread). Every operation may be
// called from any thread. Creation fails for a bad accelerator; an operation fails for an
// entry of the wrong kind, an index out of range or an entry that is not in the menu.
// Choosing an item, or pressing its accelerator, delivers its id to the app's menu-event handler.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/error.h"
#include "corvane/framework/accelerator.h"

namespace corvane::framework {

class App;
namespace detail {
struct MenuNode;
}

// The ids of the default menu bar's Window and Help submenus.
inline constexpr std::string_view kWindowMenuId = "__corvane_window_menu__";
inline constexpr std::string_view kHelpMenuId = "__corvane_help_menu__";

class MenuEntry {
 public:
  static Result<MenuEntry> item(const App& app, std::string id, std::string text, bool enabled,
                                std::optional<std::string> accelerator);
  static Result<MenuEntry> check_item(const App& app, std::string id, std::string text,
                                      bool enabled, bool checked,
                                      std::optional<std::string> accelerator);
  static Result<MenuEntry> separator(const App& app);
  // An empty id is replaced by a unique one.
  static Result<MenuEntry> submenu(const App& app, std::string id, std::string text, bool enabled,
                                   std::vector<MenuEntry> entries);
  // A standard item with its own default text unless `text` is given; `about` feeds the About
  // box (ignored for other kinds).
  static Result<MenuEntry> standard(const App& app, StandardItem kind,
                                    std::optional<std::string> text = std::nullopt,
                                    std::optional<AboutMetadata> about = std::nullopt);

  MenuEntryKind kind() const;
  std::string id() const;
  // The display text without any accelerator part ("Close\tCtrl+W" reads "Close").
  std::string text() const;
  Result<void> set_text(std::string text) const;
  bool is_enabled() const;
  Result<void> set_enabled(bool enabled) const;
  std::optional<Accelerator> accelerator() const;
  // Check items only.
  Result<bool> is_checked() const;
  Result<void> set_checked(bool checked) const;
  // Standard items only.
  std::optional<StandardItem> standard_kind() const;
  std::optional<AboutMetadata> about() const;

  // Submenus only.
  Result<std::vector<MenuEntry>> items() const;
  Result<void> append(const MenuEntry& entry) const;
  Result<void> insert(const MenuEntry& entry, std::size_t index) const;
  Result<void> remove(const MenuEntry& entry) const;

  // Whether both handles name the same entry.
  bool same_as(const MenuEntry& other) const { return node_ == other.node_; }

  explicit MenuEntry(std::shared_ptr<detail::MenuNode> node) : node_(std::move(node)) {}
  const std::shared_ptr<detail::MenuNode>& node() const { return node_; }

 private:
  std::shared_ptr<detail::MenuNode> node_;
};

class Menu {
 public:
  static Result<Menu> create(const App& app, std::vector<MenuEntry> entries = {});
  // The standard menu bar: File (Close, Exit), Edit (Undo, Redo, separator, Cut, Copy, Paste,
  // Select All), Window (Minimize, Maximize, Close Window; id kWindowMenuId), Help (About; id
  // kHelpMenuId). Every entry is a standard item.
  static Result<Menu> default_menu_bar(const App& app);

  std::vector<MenuEntry> items() const;
  Result<void> append(const MenuEntry& entry) const;
  Result<void> insert(const MenuEntry& entry, std::size_t index) const;
  Result<void> remove(const MenuEntry& entry) const;
  // The first entry with `id`, searched through submenus depth first.
  std::optional<MenuEntry> find(std::string_view id) const;

  bool same_as(const Menu& other) const { return node_ == other.node_; }
  explicit Menu(std::shared_ptr<detail::MenuNode> node) : node_(std::move(node)) {}
  const std::shared_ptr<detail::MenuNode>& node() const { return node_; }

 private:
  std::shared_ptr<detail::MenuNode> node_;
};

// The menu App::set_menu installed last, if any.
std::optional<Menu> app_menu(const App& app);

}  // namespace corvane::framework
