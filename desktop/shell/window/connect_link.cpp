/*
 * Turns links handed to the shell into window actions. Both handlers parse each URL into one of
 * three outcomes and pass an accepted origin to open_connect_link on a task thread. That function
 * either leaves the dashboard path under pending_mu while the backend is not serving yet, or
 * navigates the main window itself. The handlers differ in the rest: the running case logs
 * refusals and raises the window for other links of the scheme, the start case passes over both in
 * silence.
 */
#include "corvane/shell/window/connect_link.h"

#include <fmt/format.h>

#include "corvane/common/form_decode.h"
#include "corvane/common/url.h"
#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/core/dashboard_session.h"
#include "corvane/shell/core/managed_settings.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/window/main_window.h"
#include "corvane/shell/window/sign_in_watch.h"
#include "corvane/shell/window/window_setup.h"

namespace corvane::desktop {
namespace {

// Names are decoded before the comparison, so an encoded name matches too. The first match wins:
// "a=1&server=x&server=y" gives "x". A name without '=' yields an empty string, which differs from
// the nullopt of an absent name.
std::optional<std::string> first_query_value(std::string_view query, std::string_view name) {
  while (true) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      if (corvane::form_decode(pair.substr(0, eq)) == name) {
        return eq == std::string_view::npos ? std::string()
                                            : corvane::form_decode(pair.substr(eq + 1));
      }
    }
    // Must stay ahead of remove_prefix: npos + 1 wraps to 0, so the query would not shrink and the
    // loop would not end.
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

ConnectLinkParse parse_connect_link(std::string_view text) {
  auto parsed = url::parse_url(text);
  if (!parsed || parsed->scheme != kLinkScheme || parsed->host != "connect" ||
      !(parsed->path.empty() || parsed->path == "/")) {
    return NotConnectLink{};
  }
  // From here the link has the connect shape, so a missing or unaccepted server is a refusal and
  // no longer NotConnectLink.
  auto server = parsed->query ? first_query_value(*parsed->query, "server") : std::nullopt;
  if (!server) return RefusedConnectLink{};
  auto origin = normalize_server_origin(*server);
  if (!origin) return RefusedConnectLink{};
  return ConnectLink{*origin};
}

std::string connect_path(std::string_view origin) {
  return "/?connect_server=" + form_encode(origin);
}

void open_connect_link(const ShellContext& shell, const std::string& origin) {
  const std::string path = connect_path(origin);
  bool serving = false;
  if (shell.rt) {
    // The flag is read and the path stored under one lock, so code holding the same mutex sees
    // either both steps done or neither.
    std::lock_guard lock(shell.rt->pending_mu);
    serving = shell.rt->serving.load();
    if (!serving) shell.rt->pending_dashboard_path = path;
  }
  const LogFn log = shell.log();
  log(fmt::format("connect link for {}; dashboard {}", origin,
                  serving ? "opened" : "opens once started"));
  if (serving) {
    const std::uint16_t port = shell.backend_port();
    auto window = get_webview_window(shell.app, kMainWindowLabel);
    // Without a window or a port the navigation is skipped, but the window is still brought
    // forward below.
    if (window && port != 0) {
      navigate_main_window(*window,
                           open_dashboard_session_for(port, shell.launch_secret(), path, log), log);
    }
  }
  bring_main_window_forward(shell, "a connect link", false);
}

void handle_connect_link(const ShellContext& shell, const std::vector<std::string>& urls) {
  bool launch_link = false;
  for (const std::string& url : urls) {
    const ConnectLinkParse parse = parse_connect_link(url);
    if (auto* link = std::get_if<ConnectLink>(&parse)) {
      // The origin is copied into the closure because `parse` ends with this loop pass, while the
      // task may run later.
      spawn_app_task(
          shell.app, "connect link",
          [shell, origin = link->origin](std::stop_token) { open_connect_link(shell, origin); },
          shell.log());
    } else if (std::holds_alternative<RefusedConnectLink>(parse)) {
      shell.log()("connect link ignored: its server is not an https:// origin");
    } else if (auto parsed = url::parse_url(url); parsed && parsed->scheme == kLinkScheme) {
      // NotConnectLink covers foreign schemes as well, hence the second parse. Several such links
      // in one list still cause a single raise.
      launch_link = true;
    }
  }
  if (!launch_link) return;
  end_sign_in_watch(*shell.windows);
  spawn_app_task(
      shell.app, "link window raise",
      [shell](std::stop_token) {
        bring_main_window_forward(shell, "a corvane-desktop link", false);
      },
      shell.log());
}

void handle_start_links(const ShellContext& shell, const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    const ConnectLinkParse parse = parse_connect_link(url);
    if (auto* link = std::get_if<ConnectLink>(&parse)) {
      spawn_app_task(
          shell.app, "connect link",
          [shell, origin = link->origin](std::stop_token) { open_connect_link(shell, origin); },
          shell.log());
    }
  }
}

}  // namespace corvane::desktop
