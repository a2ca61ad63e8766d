#include "server_link_services.h"

namespace corvane::desktop {

std::mutex& rerudad_lock() {
  static std::mutex mu;
  return mu;
}

RerudadSlot& rerudad_slot() {
  static RerudadSlot slot;
  return slot;
}

// The server link's launch loop lands with the server link.
void rerudad_launch_thread() {}

// No connector is ever started before the server link lands, so there is nothing to end.
void stop_rerudad(RerudadSlot&, std::string_view, const LogFn&) {}

void stop_rerudad_locked(std::string_view reason, const LogFn& log) {
  std::lock_guard lock(rerudad_lock());
  stop_rerudad(rerudad_slot(), reason, log);
}

// The Computer Use driver lands with the server link; until then no helper is ever started.
std::optional<std::string> wait_computer_use_helper() { return std::nullopt; }

}  // namespace corvane::desktop
