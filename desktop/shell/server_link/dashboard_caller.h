#pragma once
// The gate of the IPC commands that change what others may do on this computer (server access,
// Computer Use): a call passes only from the "main" window while it shows the page of this
// launch's dashboard that offers the feature. On success it answers the backend port the
// command then uses; on refusal the exact text the command returns to the page. Keeps no state;
// thread-safe.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/framework/webview_window.h"

namespace corvane::desktop {

// Takes the URL's path with every trailing "/" removed.
using PagePathRule = std::function<bool(std::string_view path)>;

inline constexpr std::string_view kStillStartingText = "Corvane is still starting.";
inline constexpr std::string_view kCannotVerifyWindowText = "Cannot verify the Corvane window.";

// The check itself. `url` is the calling web view's current URL, nullopt when it could not be
// read; `port` is the backend port as read once by the caller (0 before it is chosen).
std::expected<std::uint16_t, std::string> check_dashboard_caller(
    std::string_view label, const std::optional<std::string>& url, std::uint16_t port,
    const PagePathRule& page_rule, std::string_view refusal_text);

// The same for a calling window, with one atomic read of its app's backend port.
std::expected<std::uint16_t, std::string> check_dashboard_caller(
    const framework::WebviewWindow& window, const PagePathRule& page_rule,
    std::string_view refusal_text);

// The server-access grant's page: "/config/server-connection" exactly.
bool server_access_page_allowed(std::string_view path);

}  // namespace corvane::desktop
