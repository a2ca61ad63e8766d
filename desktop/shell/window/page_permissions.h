#pragma once
// The main window's label and the URL whose load most recently started in it (kept in the app's
// `WindowState`), and the permission-request handler of every web view window the shell builds,
// which decides by them. Callable from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "corvane/framework/webview_window.h"
#include "corvane/shell/core/shell_context.h"

namespace corvane::desktop {

inline constexpr std::string_view kMainWindowLabel = "main";

// The URL whose load most recently started in the main window (none before the first).
std::optional<std::string> main_window_url(WindowState& windows);
// Replaces it: the page-load handler's write.
void store_main_window_url(WindowState& windows, std::optional<std::string> url);

// The microphone only for the dashboard in "main" (by the app's window state's `main_window_url`
// and its runtime's port), never the camera; every other kind is left to the web view's default
// handling.
framework::PermissionDecision on_permission_request(const framework::WebviewWindow& window,
                                                    framework::PermissionKind kind);

}  // namespace corvane::desktop
