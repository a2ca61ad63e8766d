#pragma once
// Internal: the listeners pages registered through `plugin:event|listen`, by web view. A
// listener's target is "Any" (nullopt) or a label. Thread-safe.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::framework::detail {

struct Listener {
  std::uint64_t id = 0;
  std::string webview;
  std::string event;
  std::optional<std::string> target;  // nullopt: Any
  std::uint64_t handler = 0;
};

class EventRegistry {
 public:
  // Returns the new listener's id.
  std::uint64_t listen(std::string webview, std::string event, std::optional<std::string> target,
                       std::uint64_t handler);
  // False when `webview` has no listener `id` for `event`.
  bool unlisten(std::string_view webview, std::string_view event, std::uint64_t id);
  // A new page in `webview` has none of the old page's handlers.
  void drop_webview(std::string_view webview);
  // Listeners of `event`: all of them for a broadcast (nullopt), else those whose target is
  // Any or `target`.
  std::vector<Listener> matching(std::string_view event,
                                 std::optional<std::string_view> target) const;

 private:
  mutable std::mutex mu_;
  std::vector<Listener> listeners_;
  std::uint64_t next_id_ = 1;
};

// Event names are made of ASCII letters, digits and "-", "/", ":", "_" ("corvane://open-tab").
bool is_valid_event_name(std::string_view name);

}  // namespace corvane::framework::detail
