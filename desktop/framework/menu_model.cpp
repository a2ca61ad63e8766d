/*
 * Supplies generated ids, the redraw signal, two depth-first searches and the standard labels
 * behind the menu handles. The searches take no lock, start below the given root and return the
 * first match or null.
 */
#include "corvane/framework/menu_model.h"

#include "corvane/framework/app_core.h"

namespace corvane::framework::detail {

// The counter is atomic, so ids run 1, 2, 3 without a repeat even though callers do not hold `mu`.
std::string MenuDomain::fresh_id() { return "__corvane_menu_" + std::to_string(next_id++); }

void MenuDomain::changed() {
  // Once the app is gone lock() gives null, and a change through a surviving handle asks for
  // nothing.
  if (auto core = app.lock()) core->menus_changed();
}

std::shared_ptr<MenuNode> find_by_id_locked(const std::shared_ptr<MenuNode>& root,
                                            std::string_view id) {
  for (const auto& child : root->children) {
    if (child->id == id) return child;
    if (child->kind == MenuEntryKind::Submenu) {
      if (auto hit = find_by_id_locked(child, id)) return hit;
    }
  }
  return nullptr;
}

std::shared_ptr<MenuNode> find_by_accelerator_locked(const std::shared_ptr<MenuNode>& root,
                                                     const KeyPress& press) {
  for (const auto& child : root->children) {
    // Skipping before the submenu test hides everything under a disabled submenu, even entries
    // that are themselves enabled.
    if (!child->enabled) continue;
    if (child->kind == MenuEntryKind::Submenu) {
      if (auto hit = find_by_accelerator_locked(child, press)) return hit;
    } else if (child->accelerator && child->accelerator->matches(press)) {
      return child;
    }
  }
  return nullptr;
}

// An ampersand stands before the mnemonic letter, such as x in "Ma&ximize".
std::string standard_text(StandardItem item) {
  switch (item) {
    case StandardItem::Quit:
      return "&Exit";
    case StandardItem::CloseWindow:
      return "Close";
    case StandardItem::About:
      return "&About";
    case StandardItem::Undo:
      return "Undo";
    case StandardItem::Redo:
      return "Redo";
    case StandardItem::Cut:
      return "Cu&t";
    case StandardItem::Copy:
      return "&Copy";
    case StandardItem::Paste:
      return "&Paste";
    case StandardItem::SelectAll:
      return "Select &All";
    case StandardItem::Minimize:
      return "&Minimize";
    case StandardItem::Maximize:
      return "Ma&ximize";
  }
  return "";
}

}  // namespace corvane::framework::detail
