/*
 * Builds menu trees and carries out the operations of MenuEntry and Menu handles, which share
 * ownership of MenuNode objects. A Menu is itself a Submenu node marked as root, so both handle
 * types go through the same insert, remove and list helpers. Creators fill a fresh node before
 * handing out a handle and so write it without a lock. Later changes are made under the domain's
 * mutex, which is released before changed() asks for a redraw. An operation that fails a check
 * returns an error and leaves the tree as it was.
 */
#include "corvane/framework/menu.h"

#include <algorithm>

#include "corvane/framework/app.h"
#include "corvane/framework/app_core.h"
#include "corvane/framework/menu_model.h"

namespace corvane::framework {
namespace {

using detail::MenuDomain;
using detail::MenuNode;

// The domain comes from the app, so entries made for one app share one mutex; insert_child relies
// on this when it locks only the parent's domain.
std::shared_ptr<MenuNode> new_node(const App& app, MenuEntryKind kind) {
  auto node = std::make_shared<MenuNode>();
  node->domain = app.core()->menu_domain();
  node->kind = kind;
  return node;
}

// No text is a success without an accelerator, while text that does not parse is an error; the
// nested result type keeps the two apart.
Result<std::optional<Accelerator>> parse_optional(const std::optional<std::string>& text) {
  if (!text) return std::optional<Accelerator>{};
  auto a = parse_accelerator(*text);
  if (!a) return fail(a.error());
  return std::optional<Accelerator>(*a);
}

// Whether `needle` is `node` or lies anywhere below it; callers hold the domain lock.
bool contains_locked(const std::shared_ptr<MenuNode>& node, const MenuNode* needle) {
  // Testing the node itself first also catches a submenu being put into itself. The recursion ends
  // because insert_child lets no cycle form.
  if (node.get() == needle) return true;
  return std::any_of(node->children.begin(), node->children.end(),
                     [&](const auto& c) { return contains_locked(c, needle); });
}

// Puts child before position `at`, or last when none is given. The parent's present children are
// not searched for it, so one node can appear twice or under several parents, and a change to it
// then shows in each place.
Result<void> insert_child(const std::shared_ptr<MenuNode>& parent,
                          const std::shared_ptr<MenuNode>& child, std::optional<std::size_t> at) {
  if (!child) return fail("no menu entry");
  // Has to come before the lock: one mutex covers both parent and child only when their domains
  // are the same.
  if (child->domain != parent->domain) return fail("the menu entry belongs to another app");
  if (child->root) return fail("a menu cannot be an entry");
  {
    std::lock_guard lock(parent->domain->mu);
    if (parent->kind != MenuEntryKind::Submenu) return fail("menu entry is not a submenu");
    // Looks for the parent inside the child's subtree. If File holds Recent, putting File into
    // Recent finds Recent below File and fails. A cycle would make the tree searches recurse
    // without end and keep the shared nodes from being freed.
    if (contains_locked(child, parent.get())) return fail("a submenu cannot contain itself");
    std::size_t index = at.value_or(parent->children.size());
    // An index equal to the size is allowed and appends: with 3 entries, 0 to 3 are accepted and 4
    // is refused.
    if (index > parent->children.size()) {
      return fail("menu index " + std::to_string(index) + " is out of range (" +
                  std::to_string(parent->children.size()) + " entries)");
    }
    parent->children.insert(parent->children.begin() + static_cast<std::ptrdiff_t>(index), child);
  }
  // Reached only after a successful insertion and with the mutex released, as changed() requires.
  parent->domain->changed();
  return {};
}

// Matches by node identity, not by id, and among direct children only. An entry held twice loses
// just its first place. Handles to a removed entry stay usable, since they share its ownership.
Result<void> remove_child(const std::shared_ptr<MenuNode>& parent,
                          const std::shared_ptr<MenuNode>& child) {
  {
    std::lock_guard lock(parent->domain->mu);
    if (parent->kind != MenuEntryKind::Submenu) return fail("menu entry is not a submenu");
    auto it = std::find(parent->children.begin(), parent->children.end(), child);
    if (it == parent->children.end()) return fail("the menu entry is not in this menu");
    parent->children.erase(it);
  }
  parent->domain->changed();
  return {};
}

// Copies handles out under the lock, so the caller walks a snapshot: later insertions and removals
// do not alter the vector, but changes to the entries themselves show through it.
std::vector<MenuEntry> children_of(const std::shared_ptr<MenuNode>& node) {
  std::lock_guard lock(node->domain->mu);
  std::vector<MenuEntry> out;
  for (const auto& c : node->children) out.emplace_back(c);
  return out;
}

}  // namespace

// The accelerator is parsed first, so a bad one fails before a node or an id is made. A given id
// is not compared with those already in use.
Result<MenuEntry> MenuEntry::item(const App& app, std::string id, std::string text, bool enabled,
                                  std::optional<std::string> accelerator) {
  auto accel = parse_optional(accelerator);
  if (!accel) return fail(accel.error());
  auto n = new_node(app, MenuEntryKind::Item);
  n->id = id.empty() ? n->domain->fresh_id() : std::move(id);
  n->text = std::move(text);
  n->enabled = enabled;
  n->accelerator = *accel;
  return MenuEntry(std::move(n));
}

Result<MenuEntry> MenuEntry::check_item(const App& app, std::string id, std::string text,
                                        bool enabled, bool checked,
                                        std::optional<std::string> accelerator) {
  auto e = item(app, std::move(id), std::move(text), enabled, std::move(accelerator));
  if (!e) return e;
  // Turns the plain item into a check item. Writing without the lock works because no other handle
  // to this node exists yet.
  e->node_->kind = MenuEntryKind::Check;
  e->node_->checked = checked;
  return e;
}

Result<MenuEntry> MenuEntry::separator(const App& app) {
  auto n = new_node(app, MenuEntryKind::Separator);
  n->id = n->domain->fresh_id();
  return MenuEntry(std::move(n));
}

// Entries go through insert_child, so they meet the same checks as later additions. The first
// refused one ends creation and the partly filled node is dropped, while the entries themselves
// stay as they were.
Result<MenuEntry> MenuEntry::submenu(const App& app, std::string id, std::string text, bool enabled,
                                     std::vector<MenuEntry> entries) {
  auto n = new_node(app, MenuEntryKind::Submenu);
  n->id = id.empty() ? n->domain->fresh_id() : std::move(id);
  n->text = std::move(text);
  n->enabled = enabled;
  for (const auto& e : entries) {
    if (auto r = insert_child(n, e.node(), std::nullopt); !r) return fail(r.error());
  }
  return MenuEntry(std::move(n));
}

// The caller cannot choose the id, which is always generated; standard_kind() tells which item it
// is.
Result<MenuEntry> MenuEntry::standard(const App& app, StandardItem kind,
                                      std::optional<std::string> text,
                                      std::optional<AboutMetadata> about) {
  auto n = new_node(app, MenuEntryKind::Standard);
  n->id = n->domain->fresh_id();
  n->standard = kind;
  n->text = text ? std::move(*text) : detail::standard_text(kind);
  if (kind == StandardItem::About) n->about = std::move(about);
  return MenuEntry(std::move(n));
}

// Read without the lock, since the functions here set the kind only while the entry is being
// created.
MenuEntryKind MenuEntry::kind() const { return node_->kind; }

std::string MenuEntry::id() const {
  std::lock_guard lock(node_->domain->mu);
  return node_->id;
}

// Without a tab, find gives npos and substr returns the whole text. Only the returned copy is cut;
// the node keeps its full label.
std::string MenuEntry::text() const {
  std::lock_guard lock(node_->domain->mu);
  // Some toolkits carry the accelerator after a tab in the label.
  return node_->text.substr(0, node_->text.find('\t'));
}

Result<void> MenuEntry::set_text(std::string text) const {
  {
    std::lock_guard lock(node_->domain->mu);
    // Returning here skips changed(), so a refused call asks for no redraw.
    if (node_->kind == MenuEntryKind::Separator) return fail("a separator has no text");
    node_->text = std::move(text);
  }
  node_->domain->changed();
  return {};
}

bool MenuEntry::is_enabled() const {
  std::lock_guard lock(node_->domain->mu);
  return node_->enabled;
}

Result<void> MenuEntry::set_enabled(bool enabled) const {
  {
    std::lock_guard lock(node_->domain->mu);
    if (node_->kind == MenuEntryKind::Separator) return fail("a separator cannot be enabled");
    node_->enabled = enabled;
  }
  node_->domain->changed();
  return {};
}

std::optional<Accelerator> MenuEntry::accelerator() const {
  std::lock_guard lock(node_->domain->mu);
  return node_->accelerator;
}

// A wrong kind is an error rather than false, so a plain item is not mistaken for an unchecked
// one.
Result<bool> MenuEntry::is_checked() const {
  std::lock_guard lock(node_->domain->mu);
  if (node_->kind != MenuEntryKind::Check) return fail("menu entry is not a check item");
  return node_->checked;
}

// Setting the value it already has still calls changed().
Result<void> MenuEntry::set_checked(bool checked) const {
  {
    std::lock_guard lock(node_->domain->mu);
    if (node_->kind != MenuEntryKind::Check) return fail("menu entry is not a check item");
    node_->checked = checked;
  }
  node_->domain->changed();
  return {};
}

std::optional<StandardItem> MenuEntry::standard_kind() const { return node_->standard; }

std::optional<AboutMetadata> MenuEntry::about() const {
  std::lock_guard lock(node_->domain->mu);
  return node_->about;
}

// The kind test belongs here because children_of does not make it and would give an empty list for
// a plain item.
Result<std::vector<MenuEntry>> MenuEntry::items() const {
  if (node_->kind != MenuEntryKind::Submenu) return fail("menu entry is not a submenu");
  return children_of(node_);
}

Result<void> MenuEntry::append(const MenuEntry& entry) const {
  return insert_child(node_, entry.node(), std::nullopt);
}

Result<void> MenuEntry::insert(const MenuEntry& entry, std::size_t index) const {
  return insert_child(node_, entry.node(), index);
}

Result<void> MenuEntry::remove(const MenuEntry& entry) const {
  return remove_child(node_, entry.node());
}

// The Submenu kind lets insert_child accept this node as a parent, while the root mark makes it
// refuse the node as a child, so one menu cannot be nested in another.
Result<Menu> Menu::create(const App& app, std::vector<MenuEntry> entries) {
  auto n = new_node(app, MenuEntryKind::Submenu);
  n->root = true;
  n->id = n->domain->fresh_id();
  for (const auto& e : entries) {
    if (auto r = insert_child(n, e.node(), std::nullopt); !r) return fail(r.error());
  }
  return Menu(std::move(n));
}

// Gathers each submenu's parts as results, unwraps them in `sub`, then does the same for the four
// submenus. The first error at either level ends the build.
Result<Menu> Menu::default_menu_bar(const App& app) {
  auto std_item = [&](StandardItem k, std::optional<std::string> text = std::nullopt) {
    return MenuEntry::standard(app, k, std::move(text));
  };
  const AppConfig& cfg = app.config();
  AboutMetadata about{cfg.product_name, cfg.version, "", cfg.copyright};
  std::vector<Result<MenuEntry>> file = {std_item(StandardItem::CloseWindow),
                                         std_item(StandardItem::Quit)};
  std::vector<Result<MenuEntry>> edit = {
      std_item(StandardItem::Undo),     std_item(StandardItem::Redo), MenuEntry::separator(app),
      std_item(StandardItem::Cut),      std_item(StandardItem::Copy), std_item(StandardItem::Paste),
      std_item(StandardItem::SelectAll)};
  // The explicit text sets this entry apart from the one under File, which has the same standard
  // kind and shows the default "Close".
  std::vector<Result<MenuEntry>> window = {std_item(StandardItem::Minimize),
                                           std_item(StandardItem::Maximize),
                                           std_item(StandardItem::CloseWindow, "Close Window")};
  std::vector<Result<MenuEntry>> help = {
      MenuEntry::standard(app, StandardItem::About, std::nullopt, about)};
  auto sub = [&](std::string id, std::string text,
                 std::vector<Result<MenuEntry>>& parts) -> Result<MenuEntry> {
    std::vector<MenuEntry> entries;
    for (auto& p : parts) {
      if (!p) return fail(p.error());
      entries.push_back(*p);
    }
    return MenuEntry::submenu(app, std::move(id), std::move(text), true, std::move(entries));
  };
  // File and Edit pass an empty id and receive generated ones, while Window and Help get fixed ids
  // that Menu::find can look up.
  std::vector<MenuEntry> bar;
  for (auto r : {sub("", "File", file), sub("", "Edit", edit),
                 sub(std::string(kWindowMenuId), "Window", window),
                 sub(std::string(kHelpMenuId), "Help", help)}) {
    if (!r) return fail(r.error());
    bar.push_back(*r);
  }
  return Menu::create(app, std::move(bar));
}

std::vector<MenuEntry> Menu::items() const { return children_of(node_); }

Result<void> Menu::append(const MenuEntry& entry) const {
  return insert_child(node_, entry.node(), std::nullopt);
}

Result<void> Menu::insert(const MenuEntry& entry, std::size_t index) const {
  return insert_child(node_, entry.node(), index);
}

Result<void> Menu::remove(const MenuEntry& entry) const {
  return remove_child(node_, entry.node());
}

// Holds the mutex for the whole walk, as the helper does not lock. The menu's own id is not
// matched, because the search starts with its children.
std::optional<MenuEntry> Menu::find(std::string_view id) const {
  std::lock_guard lock(node_->domain->mu);
  if (auto hit = detail::find_by_id_locked(node_, id)) return MenuEntry(hit);
  return std::nullopt;
}

std::optional<Menu> app_menu(const App& app) { return app.core()->menu(); }

}  // namespace corvane::framework
