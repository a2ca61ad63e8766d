#include "corvane/shell/server_link/server_link_services.h"

#include <fmt/format.h>

#include "corvane/framework/app.h"
#include "corvane/framework/webview_window.h"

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

// The pause request to the backend lands with the server link.
void rerudad_pause_thread(bool, std::optional<std::string>, std::optional<std::string>) {}

void emit_voice_tray_action(const framework::App& app, std::string_view id, const LogFn& log) {
  if (auto sent = app.emit_to("main", "corvane://voice-tray-action", std::string(id)); !sent) {
    log(fmt::format("voice tray action failed: {}", sent.error().message));
  }
}

// The body below lands with the server link; until then it refuses plainly.
Result<nlohmann::json> server_access_grant(const framework::WebviewWindow&, const nlohmann::json&) {
  return fail(std::string(kServerLinkUnavailable));
}

}  // namespace corvane::desktop
