/*
 * Remembers the URL loading in the main window and answers the web views' permission requests from
 * it. The page-load side writes the URL and the permission handler reads it, both under the same
 * mutex, so the two may run on different threads.
 */
#include "corvane/shell/window/page_permissions.h"

#include <mutex>

#include "corvane/shell/core/backend_state.h"
#include "corvane/shell/window/dashboard_url.h"

namespace corvane::desktop {

// Returns a copy made under the lock, so the caller can go on using it while another load replaces
// the stored URL.
std::optional<std::string> main_window_url(WindowState& windows) {
  std::lock_guard lock(windows.main_url_mu);
  return windows.main_window_url;
}

void store_main_window_url(WindowState& windows, std::optional<std::string> url) {
  std::lock_guard lock(windows.main_url_mu);
  windows.main_window_url = std::move(url);
}

framework::PermissionDecision on_permission_request(const framework::WebviewWindow& window,
                                                    framework::PermissionKind kind) {
  using framework::PermissionDecision;
  switch (kind) {
    case framework::PermissionKind::Microphone: {
      if (window.label() != kMainWindowLabel) return PermissionDecision::Deny;
      const auto windows = app_window_state(window.app());
      const std::optional<std::string> url = windows ? main_window_url(*windows) : std::nullopt;
      const std::uint16_t port = app_backend_port(window.app());
      // A missing window state, no stored URL and port 0 (no backend to compare with) all end in
      // Deny.
      const bool dashboard =
          url && port != 0 && classify_dashboard_url(*url, port) == kDashboardPage;
      return dashboard ? PermissionDecision::Allow : PermissionDecision::Deny;
    }
    case framework::PermissionKind::Camera:
      return PermissionDecision::Deny;
    default:
      return PermissionDecision::Default;
  }
}

}  // namespace corvane::desktop
