/*
 * Decides where a page goes when the main window navigates or a page asks for a new window. Both
 * handlers read the backend's port from the shell on every call, because a URL counts as the
 * program's own only against that port. The navigation handler answers yes or no and passes
 * refused URLs to the browser. The new-window handler does the opening itself and then denies the
 * web view's request, except for a blank page, where it builds the popup and hands it back.
 */
#include "corvane/shell/window/new_window.h"

#include <fmt/format.h>

#include "corvane/common/form_decode.h"
#include "corvane/common/url.h"
#include "corvane/framework/embedded_origin.h"
#include "corvane/shell/core/backend_http.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/window/app_menu.h"
#include "corvane/shell/window/dashboard_url.h"
#include "corvane/shell/window/docs_window.h"
#include "corvane/shell/window/page_permissions.h"
#include "corvane/shell/window/tab_commands.h"

namespace corvane::desktop {

// Path and query are left out, since they can carry tokens. A mailto link is logged as "mailto:",
// and a URL that does not parse as empty text.
std::string navigation_log_target(std::string_view url) {
  auto parsed = url::parse_url(url);
  if (!parsed) return std::string();
  if (parsed->host.empty()) return parsed->scheme + ":";
  return parsed->scheme + "://" + parsed->host;
}

// Returning false cancels the navigation in the window, so the URL is handed to the browser before
// that.
bool on_navigation_request(const WindowRouting& routing, const std::string& url) {
  if (is_backend_origin(url, routing.shell.backend_port())) return true;
  auto parsed = url::parse_url(url);
  if (parsed && parsed->scheme == framework::kEmbeddedScheme) return true;
  routing.shell.log()(fmt::format("navigation to browser: {}", navigation_log_target(url)));
  open_in_browser(url, routing.open_url);
  return false;
}

bool is_sign_in_request(std::string_view url) {
  auto parsed = url::parse_url(url);
  if (!parsed || parsed->scheme != "https" || !parsed->path.ends_with("/authorize")) return false;
  if (!parsed->query) return false;
  std::string_view query = *parsed->query;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would give the whole
    // query again and the loop would not end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The name is decoded before the comparison, so a percent-encoded spelling matches too. With
    // "a=1&code_challenge=x" the first round rejects "a" and the second one matches. A pair
    // without "=" is compared whole.
    if (corvane::form_decode(pair.substr(0, pair.find('='))) == "code_challenge") return true;
  }
  return false;
}

void follow_popup_title(const framework::WebviewWindow& window, const std::string& title) {
  (void)window.set_title(title.empty() ? "Corvane" : title);
}

framework::NewWindowResponse on_new_window_request(const WindowRouting& routing,
                                                   const std::string& url,
                                                   const framework::NewWindowFeatures& features,
                                                   const framework::NewWindowOpener& opener) {
  const ShellContext& shell = routing.shell;
  const LogFn log = shell.log();
  const std::uint16_t port = shell.backend_port();
  const bool tabs = shell.windows->dashboard_tabs_enabled.load();
  auto open_docs = [&](const std::string& u) {
    if (routing.open_docs) {
      routing.open_docs(u);
    } else {
      spawn_docs_window(shell, u);
    }
  };
  switch (classify_dashboard_url(url, port)) {
    case kDashboardPage:
      if (tabs) {
        open_request_as_tab(shell.app, url, log);
      } else {
        log(fmt::format("new-window request kept in the main window: {}", url));
        if (auto main = get_webview_window(shell.app, kMainWindowLabel)) (void)main->navigate(url);
      }
      break;
    case kDocsPage:
      if (tabs && is_tab_path(url)) {
        open_request_as_tab(shell.app, url, log);
      } else {
        open_docs(url);
      }
      break;
    case kBlankPage: {
      // fetch_add returns the old value and raises the counter in one step, so two popups do not
      // share a label.
      const std::uint64_t n = shell.windows->popup_counter.fetch_add(1);
      framework::WebviewWindowBuilder builder(shell.app, fmt::format("popup-{}", n), "about:blank");
      builder.title("Corvane")
          .opener(opener)
          .disable_drag_drop_handler()
          .on_document_title_changed(follow_popup_title)
          .on_permission_request(on_permission_request);
      if (features.size) builder.inner_size(features.size->width, features.size->height);
      if (features.position) builder.position(features.position->x, features.position->y);
      auto popup = builder.build();
      if (!popup) return framework::NewWindowResponse::deny();
      remove_window_menu(*popup, log);
      return framework::NewWindowResponse::create(*popup);
    }
    default:
      if (is_sign_in_request(url)) {
        if (routing.start_sign_in) {
          routing.start_sign_in(url);
        } else {
          open_in_browser(url, routing.open_url);
        }
      } else {
        open_in_browser(url, routing.open_url);
      }
      break;
  }
  // Reached after the request was served above; denying just keeps the web view from opening a
  // window of its own as well.
  return framework::NewWindowResponse::deny();
}

}  // namespace corvane::desktop
