#pragma once
// The one handler of every menu choice (menu bar, tray, accelerators): the item's id mapped to
// its action. Main thread; the handler never fails.

#include <optional>
#include <string>
#include <string_view>

#include "corvane/framework/menu.h"
#include "corvane/shell/core/shell_context.h"
#include "corvane/shell/window/external_url.h"

namespace corvane::desktop {

struct MenuEventContext {
  ShellContext shell;
  std::optional<framework::MenuEntry> login;  // the tray's check item
  UrlOpenFn open_url = system_url_opener();
  std::string provisioner_origin;  // the account page's base
};

void on_menu_event(const MenuEventContext& ctx, std::string_view id);

// Reloads "main"; logs "reload failed: {}". Nothing without a main window.
void reload_main_window(const framework::App& app, const LogFn& log);

// Flips start at login ("open-at-login change failed: {}") and sets the check mark to what the
// facility reports afterwards.
void toggle_open_at_login(const framework::App& app,
                          const std::optional<framework::MenuEntry>& login, const LogFn& log);

// The updater's hook right before an install: not serving, the "updating" page, 0.4 s.
void show_updating_page(const ShellContext& shell);

}  // namespace corvane::desktop
