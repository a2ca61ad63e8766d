/*
 * Keeps page listeners in one list in registration order, guarded by a mutex, and selects those an
 * event should reach. Each method takes the lock itself.
 */
#include "corvane/framework/event_registry.h"

#include <algorithm>
#include <cctype>

namespace corvane::framework::detail {

std::uint64_t EventRegistry::listen(std::string webview, std::string event,
                                    std::optional<std::string> target, std::uint64_t handler) {
  std::lock_guard lock(mu_);
  // Ids count up from 1 across all web views and are not reused after a removal.
  std::uint64_t id = next_id_++;
  listeners_.push_back({id, std::move(webview), std::move(event), std::move(target), handler});
  return id;
}

bool EventRegistry::unlisten(std::string_view webview, std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
    // All three must agree, so a page cannot remove another web view's listener by guessing its
    // id.
    return l.id == id && l.webview == webview && l.event == event;
  });
  if (it == listeners_.end()) return false;
  listeners_.erase(it);
  return true;
}

void EventRegistry::drop_webview(std::string_view webview) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.webview == webview; });
}

std::vector<Listener> EventRegistry::matching(std::string_view event,
                                              std::optional<std::string_view> target) const {
  std::lock_guard lock(mu_);
  std::vector<Listener> out;
  for (const Listener& l : listeners_) {
    if (l.event != event) continue;
    // For the target "main", listeners for "main" or Any are kept and one for "popup" is skipped.
    if (target && l.target && *l.target != *target) continue;
    // Copies, so the caller can use the result after the lock is released and listeners change.
    out.push_back(l);
  }
  return out;
}

bool is_valid_event_name(std::string_view name) {
  // The empty name needs its own test, because all_of is true for an empty range.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

}  // namespace corvane::framework::detail
