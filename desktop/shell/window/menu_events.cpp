/*
 * Carries out what the user picks in the menus. `on_menu_event` matches the item's id and passes
 * the work to the window, zoom, updater, tray or supervision code, while the small actions on the
 * main window and the login item are done here. An id without a branch is ignored.
 */
#include "corvane/shell/window/menu_events.h"

#include <fmt/format.h>

#include <chrono>

#include "corvane/framework/autostart.h"
#include "corvane/framework/webview_window.h"
#include "corvane/shell/server_link/rerudad_supervision.h"
#include "corvane/shell/server_link/server_link_services.h"
#include "corvane/shell/updater/updater_services.h"
#include "corvane/shell/window/help_menu.h"
#include "corvane/shell/window/main_window.h"
#include "corvane/shell/window/server_use_tray.h"
#include "corvane/shell/window/tab_commands.h"
#include "corvane/shell/window/window_setup.h"
#include "corvane/shell/window/zoom.h"

namespace corvane::desktop {

void reload_main_window(const framework::App& app, const LogFn& log) {
  auto window = get_webview_window(app, kMainWindowLabel);
  if (!window) return;
  if (auto r = window->reload(); !r) log(fmt::format("reload failed: {}", r.error().message));
}

void toggle_open_at_login(const framework::App& app,
                          const std::optional<framework::MenuEntry>& login, const LogFn& log) {
  auto autostart = framework::autostart(app);
  if (!autostart) {
    log(fmt::format("open-at-login change failed: {}", autostart.error().message));
    return;
  }
  // A failed query counts as off, so the change then tried is to enable.
  auto enabled = autostart->is_enabled();
  auto changed = enabled && *enabled ? autostart->disable() : autostart->enable();
  if (!changed) log(fmt::format("open-at-login change failed: {}", changed.error().message));
  // Asked again rather than inferred from the change, so the check mark shows the real setting: if
  // disabling fails, the item stays checked.
  auto now = autostart->is_enabled();
  if (login) (void)login->set_checked(now && *now);
}

void show_updating_page(const ShellContext& shell) {
  // Cleared before the page changes; otherwise a "starting" page that finishes loading now would
  // be sent back to the dashboard by `on_main_page_load`. The calling thread is then held for 400
  // ms after navigation is requested.
  if (shell.rt) shell.rt->serving = false;
  show_state_page(shell.app, "updating", std::nullopt, shell.log());
  (shell.clock ? *shell.clock : system_clock()).sleep_for(std::chrono::milliseconds(400));
}

void on_menu_event(const MenuEventContext& ctx, std::string_view id) {
  const ShellContext& shell = ctx.shell;
  const framework::App& app = shell.app;
  if (id == "open") {
    show_main_window(shell);
  } else if (id == "quit") {
    app.exit(0, "Quit Corvane in the tray menu");
  } else if (id == "login") {
    toggle_open_at_login(app, ctx.login, shell.log());
  } else if (id == "reload") {
    reload_main_window(app, shell.log());
  } else if (id == "zoom-in") {
    set_zoom(app, shell.data_dir, ZoomChange::In, shell.log());
  } else if (id == "zoom-out") {
    set_zoom(app, shell.data_dir, ZoomChange::Out, shell.log());
  } else if (id == "zoom-actual-size") {
    set_zoom(app, shell.data_dir, ZoomChange::ActualSize, shell.log());
  } else if (id == "close-window" || id.starts_with("tab-")) {
    // The whole id is forwarded, so a new `tab-` item needs no branch here.
    forward_tab_command(shell, id);
  } else if (id == "help-docs") {
    open_help_item(shell, false, ctx.provisioner_origin, ctx.open_url);
  } else if (id == "help-account") {
    open_help_item(shell, true, ctx.provisioner_origin, ctx.open_url);
  } else if (id == "updater-check" || id == "updater-install" || id == "updater-app-menu") {
    open_update_dialog(app);
  } else if (id == "rerudad-pause") {
    // The request is built from the shell before the spawning call begins, on the thread that
    // handles the menu.
    spawn_rerudad_pause(shell, rerudad_pause_request(shell));
  } else if (id == "voice-mute" || id == "voice-mic-off" || id.starts_with("voice-agent:")) {
    // For an agent, the part after `voice-agent:` tells which one was picked, so the id is passed
    // on uncut.
    emit_voice_tray_action(app, id, shell.log());
  }
}

}  // namespace corvane::desktop
