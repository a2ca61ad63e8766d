#pragma once
// The window, menu and tray part of the application's setup, in its fixed order: the app
// handle for the tray's status updates, deep links (start links and links while running), the
// saved zoom, the main window (fit, close-to-hide), the application menu, the tray icon with
// the one menu-event handler, and the tray's managed record. Runs once, on the main thread,
// inside the setup callback.

#include <functional>
#include <optional>
#include <string>

#include "corvane/framework/menu.h"
#include "corvane/framework/webview_window.h"
#include "corvane/shell/core/shell_context.h"
#include "corvane/shell/window/external_url.h"
#include "corvane/shell/window/tray_icon.h"

namespace corvane::desktop {

struct ShellUiOptions {
  // Unset: the desktop's opener, which reports a URL it cannot open (reporting_url_opener).
  UrlOpenFn open_url;
  std::string provisioner_origin;  // the account page's base
  // The main window's page-load handler; unset: on_main_page_load with the window routing.
  framework::PageLoadHandler on_main_page_load;
  // Follows a sign-in opened in the browser; unset: spawn_status_poll (the sign-in watch).
  std::function<void(const std::string& url)> start_sign_in;
};

struct ShellUiParts {
  framework::WebviewWindow main;
  TrayParts tray;
  std::optional<framework::MenuEntry> updater_item;  // for setup_updater_state
};

// Fails when the main window or any part of the tray cannot be built; every other failure is
// logged and skipped.
Result<ShellUiParts> setup_shell_ui(const ShellContext& shell, const ShellUiOptions& options);

}  // namespace corvane::desktop
