#pragma once
// Internal: the data behind Menu and MenuEntry handles. One MenuDomain per App guards every node
// of that App with one mutex, so a walk over a whole menu tree takes it once. Nothing calls out
// (handlers, backend, logging) while it is held.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/framework/accelerator.h"
#include "corvane/framework/types.h"

namespace corvane::framework::detail {

class AppCore;

struct MenuDomain {
  std::mutex mu;
  std::weak_ptr<AppCore> app;
  std::atomic<std::uint64_t> next_id{1};
  std::string fresh_id();
  // Tells the backend to redraw; call without `mu` held.
  void changed();
};

struct MenuNode {
  std::shared_ptr<MenuDomain> domain;
  MenuEntryKind kind = MenuEntryKind::Item;
  bool root = false;  // a Menu (menu bar or tray menu) rather than an entry
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<Accelerator> accelerator;
  std::optional<StandardItem> standard;
  std::optional<AboutMetadata> about;
  std::vector<std::shared_ptr<MenuNode>> children;
};

// What a click or an accelerator found, copied out of the tree.
struct MenuHit {
  std::shared_ptr<MenuNode> node;
  MenuEntryKind kind;
  std::string id;
  bool enabled;
  std::optional<StandardItem> standard;
  std::optional<AboutMetadata> about;
};

// Depth first through `root`; callers hold root->domain->mu.
std::shared_ptr<MenuNode> find_by_id_locked(const std::shared_ptr<MenuNode>& root,
                                            std::string_view id);
std::shared_ptr<MenuNode> find_by_accelerator_locked(const std::shared_ptr<MenuNode>& root,
                                                     const KeyPress& press);

// The default text of a standard item.
std::string standard_text(StandardItem item);

}  // namespace corvane::framework::detail
