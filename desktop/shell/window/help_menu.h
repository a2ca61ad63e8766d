#pragma once
// The Help menu's own items: the documentation (the dashboard shows it, asked through
// "corvane://help-menu" {"action": "docs"}) and the account page of the provisioning service
// in the default browser. Main thread.

#include <string_view>

#include "corvane/shell/core/shell_context.h"
#include "corvane/shell/window/external_url.h"

namespace corvane::desktop {

inline constexpr std::string_view kHelpMenuEvent = "corvane://help-menu";

// "{origin trimmed of blanks and trailing "/"}/account"; nullopt when nothing is left or the
// result is not a URL.
std::optional<std::string> account_page_url(std::string_view provisioner_origin);

// account false: show the main window (back on the dashboard) and send the help-menu event
// ("help menu event not sent: {}"); true: open the account page in the browser, or log
// "no provisioner: account page not opened".
void open_help_item(const ShellContext& shell, bool account, std::string_view provisioner_origin,
                    const UrlOpenFn& open);

}  // namespace corvane::desktop
