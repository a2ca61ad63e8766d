#pragma once
// Links of the shell's own scheme "corvane-desktop": a connect link
// (corvane-desktop://connect?server=<origin>) opens the dashboard with `connect_server` set to
// the organisation server's origin; any other link of the scheme only brings the shell
// forward. Handlers run on the main thread and only start threads; every wait happens on
// those threads.

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/shell/core/shell_context.h"

namespace corvane::desktop {

inline constexpr std::string_view kLinkScheme = "corvane-desktop";

struct NotConnectLink {};
struct RefusedConnectLink {};
struct ConnectLink {
  std::string origin;
};
using ConnectLinkParse = std::variant<NotConnectLink, RefusedConnectLink, ConnectLink>;

// Scheme corvane-desktop, host "connect", path "" or "/", and the first "server" query
// parameter an accepted organisation-server origin.
ConnectLinkParse parse_connect_link(std::string_view url);

// "/?connect_server=<origin form-encoded>"
std::string connect_path(std::string_view origin);

// Stores the connect path for the first dashboard session while the backend does not serve
// ("connect link for {}; dashboard opens once started"), or opens it now ("... dashboard
// opened"); then brings the main window forward. Blocks about 1.2 s.
void open_connect_link(const ShellContext& shell, const std::string& origin);

// The links opened while running: each connect link on a thread of its own, a refused one
// logged ("connect link ignored: its server is not an https:// origin"), and once per list a
// bring-forward for other links of the scheme, after ending a sign-in watch in progress.
void handle_connect_link(const ShellContext& shell, const std::vector<std::string>& urls);

// The links the process was started with: only accepted connect links are acted on.
void handle_start_links(const ShellContext& shell, const std::vector<std::string>& urls);

}  // namespace corvane::desktop
