#pragma once
// The dashboard's tab strip is the page's own: the Tab menu and Close Window become commands
// sent to the main window ("corvane://tab-command" {"command": ...}), and new-window requests
// that belong in a tab become "corvane://open-tab" {"url": ...}. Commands are sent only while
// the dashboard has said its tabs are ready (the window state's `dashboard_tabs_enabled`). Main
// thread.

#include <optional>
#include <string>
#include <string_view>

#include "corvane/shell/core/shell_context.h"

namespace corvane::desktop {

inline constexpr std::string_view kTabCommandEvent = "corvane://tab-command";
inline constexpr std::string_view kOpenTabEvent = "corvane://open-tab";

// The page command of a Tab menu id ("tab-new" → "new", "tab-index-3" → "index:3"); nullopt for
// ids that name none (tab-index- outside 1..8 among them).
std::optional<std::string> tab_command_for(std::string_view id);

// The Tab menu's and Close Window's action: a command to the page, or the close action (hide
// the main window, close another focused window).
void forward_tab_command(const ShellContext& shell, std::string_view id);

// Asks the dashboard to open `url` as a tab; the main window is not brought forward.
void open_request_as_tab(const framework::App& app, const std::string& url, const LogFn& log);

}  // namespace corvane::desktop
