/*
 * Turns the framework's menu model into GTK widgets in two stages. First the tree is copied into
 * plain snapshots under the model's lock; then the shell is emptied and one widget is built for
 * each snapshot, with submenus filled by the same function in turn. Because the second stage works
 * on the copy alone, no lock is held while GTK runs. Each clickable item carries its own copy of
 * the id and the click handler.
 */
#include "corvane/framework/gtk/gtk_menu.h"

#include <mutex>

#include "corvane/framework/menu_model.h"

namespace corvane::framework::gtk {
namespace {

// Copies a node and everything below it. It takes no lock itself, so the caller must hold the
// model's.
MenuSnapshot copy_node(const detail::MenuNode& n) {
  MenuSnapshot s;
  s.kind = n.kind;
  s.id = n.id;
  s.text = n.text;
  s.enabled = n.enabled;
  s.checked = n.checked;
  s.accelerator = n.accelerator;
  for (const auto& c : n.children) s.children.push_back(copy_node(*c));
  return s;
}

// GTK's name of a key in the framework's notation, for the shortcut shown beside an item.
guint keyval_for(const std::string& key) {
  // A letter is looked up in lower case, so `S` gives the key `s`; Shift is shown only when the
  // modifiers say so.
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
    return gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(key[0])));
  }
  static const std::pair<const char*, const char*> names[] = {
      {"`", "grave"},
      {"-", "minus"},
      {"=", "equal"},
      {"[", "bracketleft"},
      {"]", "bracketright"},
      {"\\", "backslash"},
      {";", "semicolon"},
      {"'", "apostrophe"},
      {",", "comma"},
      {".", "period"},
      {"/", "slash"},
      {"Plus", "plus"},
      {"Enter", "Return"},
      {"Space", "space"},
      {"Backspace", "BackSpace"},
      {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"},
  };
  for (const auto& [ours, theirs] : names) {
    if (key == ours) return gdk_keyval_from_name(theirs);
  }
  // Keys that GDK names the same way, such as `F5` or `Escape`, need no table entry. An unknown
  // name gives GDK's void symbol.
  return gdk_keyval_from_name(key.c_str());
}

GdkModifierType gdk_modifiers(std::uint8_t m) {
  int out = 0;
  if (m & kControl) out |= GDK_CONTROL_MASK;
  if (m & kShift) out |= GDK_SHIFT_MASK;
  if (m & kAlt) out |= GDK_MOD1_MASK;
  if (m & kSuper) out |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(out);
}

struct ClickData {
  std::string id;
  MenuClick on_click;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ClickData*>(data);
  // A copy: the handler may rebuild the menu, which frees `d`.
  MenuClick click = d->on_click;
  std::string id = d->id;
  if (click) click(id);
}

GtkWidget* make_item(const MenuSnapshot& s, const MenuClick& on_click) {
  if (s.kind == MenuEntryKind::Separator) return gtk_separator_menu_item_new();
  std::string label = gtk_mnemonic_text(s.text);
  GtkWidget* item = s.kind == MenuEntryKind::Check
                        ? gtk_check_menu_item_new_with_mnemonic(label.c_str())
                        : gtk_menu_item_new_with_mnemonic(label.c_str());
  if (s.kind == MenuEntryKind::Check) {
    // Must come before the handler is connected below: setting a check item active emits
    // "activate", so building a checked item would otherwise count as a click.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), s.checked);
  }
  gtk_widget_set_sensitive(item, s.enabled);
  if (s.accelerator) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    if (GTK_IS_ACCEL_LABEL(child)) {
      // Only draws the shortcut beside the label; it does not bind the key.
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), keyval_for(s.accelerator->key),
                                gdk_modifiers(s.accelerator->modifiers));
    }
  }
  // A submenu's own item gets neither id nor click handler; its children get theirs through the
  // recursive fill.
  if (s.kind == MenuEntryKind::Submenu) {
    GtkWidget* sub = gtk_menu_new();
    fill_menu_shell(GTK_MENU_SHELL(sub), s.children, on_click);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    return item;
  }
  // The entry's id, so that the item can be found again (a test launch's harness clicks it).
  g_object_set_data_full(G_OBJECT(item), "corvane-id", g_strdup(s.id.c_str()), g_free);
  auto* data = new ClickData{s.id, on_click};
  g_signal_connect_data(
      item, "activate", G_CALLBACK(on_activate), data,
      [](gpointer p, GClosure*) { delete static_cast<ClickData*>(p); }, GConnectFlags(0));
  return item;
}

}  // namespace

std::vector<MenuSnapshot> snapshot_menu(const Menu& menu) {
  const auto& root = menu.node();
  std::lock_guard lock(root->domain->mu);
  return copy_node(*root).children;
}

std::string gtk_mnemonic_text(const std::string& text) {
  std::string visible = text.substr(0, text.find('\t'));
  std::string out;
  // A doubled `&` is consumed as a pair, hence the extra step of `i`. For example `R&&D &log_1`
  // becomes `R&D _log__1`.
  for (std::size_t i = 0; i < visible.size(); ++i) {
    char c = visible[i];
    if (c == '&') {
      if (i + 1 < visible.size() && visible[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

void fill_menu_shell(GtkMenuShell* shell, const std::vector<MenuSnapshot>& entries,
                     const MenuClick& on_click) {
  // The returned list is separate from the container's own, so destroying children while walking
  // it is sound. Each destroyed item also frees its ClickData.
  GList* old = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(old);
  for (const MenuSnapshot& s : entries) {
    GtkWidget* item = make_item(s, on_click);
    gtk_menu_shell_append(shell, item);
    gtk_widget_show_all(item);
  }
}

}  // namespace corvane::framework::gtk
