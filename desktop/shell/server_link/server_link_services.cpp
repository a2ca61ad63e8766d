#include "corvane/shell/server_link/server_link_services.h"

#include <fmt/format.h>

#include "corvane/framework/app.h"
#include "corvane/framework/webview_window.h"

namespace corvane::desktop {

// The Computer Use driver lands with the server link; until then no helper is ever started.
std::optional<std::string> wait_computer_use_helper() { return std::nullopt; }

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
