#pragma once
// The menu model as GTK widgets: a snapshot of a Menu's tree is copied out under the model's
// lock, then filled into a GtkMenuBar or GtkMenu without it. Choosing an item hands its id to
// `on_click` (the core decides what it does: check items flip there, standard items act
// there). Main thread.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/framework/menu.h"

namespace corvane::framework::gtk {

struct MenuSnapshot {
  MenuEntryKind kind = MenuEntryKind::Item;
  std::string id;
  std::string text;  // as the model holds it ("&Exit", "Close\tCtrl+W")
  bool enabled = true;
  bool checked = false;
  std::optional<Accelerator> accelerator;
  std::vector<MenuSnapshot> children;
};

std::vector<MenuSnapshot> snapshot_menu(const Menu& menu);

// "&Exit" → "_Exit" ("&&" is a literal "&", "_" is doubled); any "\t..." part is dropped.
std::string gtk_mnemonic_text(const std::string& text);

using MenuClick = std::function<void(const std::string& id)>;

// Removes `shell`'s children and fills it with `entries`.
void fill_menu_shell(GtkMenuShell* shell, const std::vector<MenuSnapshot>& entries,
                     const MenuClick& on_click);

}  // namespace corvane::framework::gtk
