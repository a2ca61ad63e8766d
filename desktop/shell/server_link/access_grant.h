#pragma once
// The IPC command `server_access_grant`: the dashboard's Server connection page proposes a
// grant; the shell checks the caller, shows the owner what it means in a warning dialog with
// "Allow" and "Don't Allow", and only after an "Allow" given at least a second after the dialog
// opened hands it to the backend. One confirmation at a time (the app's window state's
// `grant_pending`; without a managed window state the command is refused).
//
// Thread-safety: the command runs on a task thread of its own and blocks on the dialog and the
// request; `grant_pending` is claimed with an atomic exchange.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/common/clock.h"
#include "corvane/common/error.h"
#include "corvane/framework/app.h"
#include "corvane/framework/webview_window.h"
#include "corvane/shell/server_link/access_grant_text.h"

namespace corvane::desktop {

inline constexpr std::string_view kServerAccessRefusal =
    "Only this launch's Corvane dashboard can manage this computer's server access. Open "
    "Settings \u2192 Server connection to open this computer to someone.";

// The organisation this computer is linked to, as the tray last heard it from the backend.
std::optional<std::string> current_org_connection(const framework::App& app);

struct Confirmation {
  bool allowed = false;
  Clock::Duration open_time{};
};
// Shows the warning dialog and blocks until it is answered; fails when it cannot be shown or is
// dropped unanswered.
Result<Confirmation> native_confirmation(const framework::App& app, const std::string& title,
                                         const std::string& message, const Clock& clock);

// POST /api/desktop/server-link/access/entries, read by parse_grant_save_answer.
std::expected<nlohmann::json, std::string> save_access_grant(
    const std::string& body, std::uint16_t port, const std::optional<std::string>& secret);

// The command body: the backend's `data` on success, else the text for the page.
Result<nlohmann::json> server_access_grant(const framework::WebviewWindow& window,
                                           const nlohmann::json& entry);
Result<nlohmann::json> server_access_grant_on(const framework::WebviewWindow& window,
                                              const nlohmann::json& entry, const Clock& clock);

}  // namespace corvane::desktop
