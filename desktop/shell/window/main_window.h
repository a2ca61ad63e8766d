#pragma once
// Moving the main window (label "main") between the start page and the dashboard, and telling a
// shown start page why the start failed. Callable from any thread; failures are logged and the
// window stays where it was. Uses the rules of dashboard_session.h.

#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/clock.h"
#include "corvane/framework/webview_window.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/core/shell_context.h"
#include "corvane/shell/window/window_routing.h"
// The main window's label, its URL and the permission handler, for the users of this header.
#include "corvane/shell/window/page_permissions.h"

namespace corvane::desktop {

// The start page with `state` (and the logs folder when given).
std::string start_page_url(std::string_view state, const std::optional<std::string>& logs);

// Replaces the page's location with `url`; when the evaluation is refused logs
// "location.replace failed ({}); navigating" and navigates instead ("navigate failed: {}").
void navigate_main_window(const framework::WebviewWindow& window, const std::string& url,
                          const LogFn& log);

// Shows the start page in `state`; without a main window does nothing; a failure logs
// "could not show the {} page: {}".
void show_state_page(const framework::App& app, std::string_view state,
                     const std::optional<std::string>& logs, const LogFn& log);

// Waits, up to `limit` on `clock`, until the page in `window` defines `window.corvaneFailed`
// (asking every 250 ms); true when it does. A refused launch's hook call is skipped by a page
// that has not loaded yet, which would leave the start page spinning for ever.
bool await_failed_hook(const framework::WebviewWindow& window, Clock& clock, Clock::Duration limit);

// Calls the start page's `window.corvaneFailed` with the refusal's text and code.
void call_failed_hook(const framework::WebviewWindow& window, const std::filesystem::path& data_dir,
                      LaunchRefusal refusal);

// The dashboard URL through a fresh session code for `path` on `port`, asked for with `secret`.
std::string open_dashboard_session_for(std::uint16_t port, const std::optional<std::string>& secret,
                                       std::string_view path, const LogFn& log);

// The main window's page-load handler; logs "page load {} {}" (query values withheld).
// - Started: records `main_window_url`, takes `dashboard_tabs_enabled` (clearing it: the flag is
//   good for one page load), and moves a page that does not belong in the main window to a tab
//   frame of the dashboard, the documentation window or the browser, logging "main window left
//   the dashboard for {}; moving it to the {}" and navigating back to the dashboard.
// - Finished: re-opens the dashboard when the starting page is shown while the backend serves.
// Runs on the main thread; may hold it for the session-code request (at most 3 s).
void on_main_page_load(const WindowRouting& routing, const framework::WebviewWindow& window,
                       const std::string& url, framework::PageLoadEvent event);

}  // namespace corvane::desktop
