/*
 * Forwards a voice tray action to the main window as an event; a failed send is only logged, so
 * the caller never learns of it.
 */
#include "corvane/shell/server_link/server_link_services.h"

#include <fmt/format.h>

#include "corvane/framework/app.h"
#include "corvane/framework/webview_window.h"

namespace corvane::desktop {

void emit_voice_tray_action(const framework::App& app, std::string_view id, const LogFn& log) {
  if (auto sent = app.emit_to("main", "corvane://voice-tray-action", std::string(id)); !sent) {
    log(fmt::format("voice tray action failed: {}", sent.error().message));
  }
}

}  // namespace corvane::desktop
