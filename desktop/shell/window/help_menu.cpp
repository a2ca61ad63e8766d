/*
 * Carries out the Help menu's two own choices: one shows the main window and sends it an event,
 * the other derives the account address from the provisioner origin and passes it to the given
 * opener.
 */
#include "corvane/shell/window/help_menu.h"

#include <fmt/format.h>

#include "corvane/common/url.h"
#include "corvane/shell/window/main_window.h"
#include "corvane/shell/window/window_setup.h"

namespace corvane::desktop {

std::optional<std::string> account_page_url(std::string_view origin) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto b = origin.find_first_not_of(kBlank);
  origin = b == std::string_view::npos ? std::string_view()
                                       : origin.substr(b, origin.find_last_not_of(kBlank) - b + 1);
  while (origin.ends_with('/')) origin.remove_suffix(1);
  // Blanks went first, then slashes, so "  //  " is empty by now and gives nullopt instead of a
  // bare "/account".
  if (origin.empty()) return std::nullopt;
  std::string url = fmt::format("{}/account", origin);
  if (!url::parse_url(url)) return std::nullopt;
  return url;
}

void open_help_item(const ShellContext& shell, bool account, std::string_view provisioner_origin,
                    const UrlOpenFn& open) {
  const LogFn log = shell.log();
  if (!account) {
    // The window is shown before the event is sent; a failed send is logged and does not undo
    // that.
    show_main_window(shell);
    if (auto sent = shell.app.emit_to(kMainWindowLabel, kHelpMenuEvent, {{"action", "docs"}});
        !sent) {
      log(fmt::format("help menu event not sent: {}", sent.error().message));
    }
    return;
  }
  auto url = account_page_url(provisioner_origin);
  if (!url) {
    log("no provisioner: account page not opened");
    return;
  }
  open_in_browser(*url, open);
}

}  // namespace corvane::desktop
