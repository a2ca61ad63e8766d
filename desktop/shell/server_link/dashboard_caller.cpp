/*
 * Decides whether a command may act for the window that called it and, if so, answers the backend
 * port. The window overload reads the port, then the URL, and passes both to the overload that
 * does the checks. The URL is therefore compared with the same port value that the command goes on
 * to use.
 */
#include "corvane/shell/server_link/dashboard_caller.h"

#include "corvane/common/url.h"
#include "corvane/shell/core/backend_state.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/window/dashboard_url.h"

namespace corvane::desktop {
namespace {

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::expected<std::uint16_t, std::string> check_dashboard_caller(
    std::string_view label, const std::optional<std::string>& url, std::uint16_t port,
    const PagePathRule& page_rule, std::string_view refusal_text) {
  if (port == 0) return std::unexpected(std::string(kStillStartingText));
  if (!url) return std::unexpected(std::string(kCannotVerifyWindowText));
  auto parsed = url::parse_url(*url);
  if (!parsed) return std::unexpected(std::string(kCannotVerifyWindowText));
  // The host is compared as text, so "localhost" is refused. The rule gets
  // "/config/server-connection/" without its last slash, and runs just when the tests before it
  // have passed.
  const bool accepted = label == "main" && parsed->scheme == "http" &&
                        parsed->host == "127.0.0.1" && parsed->port == port &&
                        page_rule(without_trailing_slashes(parsed->path)) &&
                        classify_dashboard_url(*url, port) == kDashboardPage;
  if (!accepted) return std::unexpected(std::string(refusal_text));
  return port;
}

std::expected<std::uint16_t, std::string> check_dashboard_caller(
    const framework::WebviewWindow& window, const PagePathRule& page_rule,
    std::string_view refusal_text) {
  const std::uint16_t port = app_backend_port(window.app());
  std::optional<std::string> url;
  // The URL is read only once the port is known: before that every caller is "still starting".
  if (port != 0) {
    // A failed read leaves `url` empty, which the check answers with kCannotVerifyWindowText.
    if (auto current = window.url()) url = std::move(*current);
  }
  return check_dashboard_caller(window.label(), url, port, page_rule, refusal_text);
}

bool server_access_page_allowed(std::string_view path) {
  // Trims again so that a direct call with a trailing slash gets the same answer.
  return without_trailing_slashes(path) == "/config/server-connection";
}

}  // namespace corvane::desktop
