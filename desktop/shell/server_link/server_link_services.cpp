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

// The Computer Use driver lands with the server link; until then no helper is ever started.
std::optional<std::string> wait_computer_use_helper() { return std::nullopt; }

// The pause request to the backend lands with the server link.
void rerudad_pause_thread(bool, std::optional<std::string>, std::optional<std::string>) {}

void emit_voice_tray_action(const framework::App& app, std::string_view id, const LogFn& log) {
  if (auto sent = app.emit_to("main", "corvane://voice-tray-action", std::string(id)); !sent) {
    log(fmt::format("voice tray action failed: {}", sent.error().message));
  }
}

// The bodies below land with the server link; until then each refuses plainly.
Result<nlohmann::json> voice_tray_update(const framework::App&, const std::string&,
                                         const VoiceTrayUpdate&) {
  return fail(std::string(kServerLinkUnavailable));
}
Result<nlohmann::json> voice_snapshot_main_window(const framework::App&, const std::string&) {
  return fail(std::string(kServerLinkUnavailable));
}
Result<nlohmann::json> server_access_grant(const framework::WebviewWindow&, const nlohmann::json&) {
  return fail(std::string(kServerLinkUnavailable));
}
Result<nlohmann::json> computer_use_save(const framework::WebviewWindow&, bool) {
  return fail(std::string(kServerLinkUnavailable));
}
Result<nlohmann::json> computer_use_runtime(const framework::WebviewWindow&, const std::string&) {
  return fail(std::string(kServerLinkUnavailable));
}
Result<nlohmann::json> computer_use_permissions(const framework::WebviewWindow&,
                                                const std::string&) {
  return fail(std::string(kServerLinkUnavailable));
}
Result<nlohmann::json> computer_use_app_info(const framework::WebviewWindow&, const std::string&) {
  return fail(std::string(kServerLinkUnavailable));
}
Result<nlohmann::json> computer_use_choose_apps(const framework::WebviewWindow&) {
  return fail(std::string(kServerLinkUnavailable));
}
Result<nlohmann::json> computer_use_approve_app(const framework::WebviewWindow&,
                                                const std::string&) {
  return fail(std::string(kServerLinkUnavailable));
}

}  // namespace corvane::desktop
