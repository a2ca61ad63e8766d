/*
 * Wires the shell's links, main window, application menu and tray to their handlers and hands the
 * built parts back to the caller. The handlers go on running after the call returns, so they hold
 * the shell by value or share a routing or menu context instead of referring to the arguments.
 * Options that are unset get the shell's own opener, sign-in watch and page-load handler. A main
 * window or tray that cannot be built ends the call early, with the earlier steps already done.
 */
#include "corvane/shell/window/shell_ui.h"

#include <fmt/format.h>

#include "corvane/framework/deep_link.h"
#include "corvane/shell/core/desktop_settings.h"
#include "corvane/shell/voice/voice_snapshot.h"
#include "corvane/shell/voice/voice_tray.h"
#include "corvane/shell/window/app_menu.h"
#include "corvane/shell/window/connect_link.h"
#include "corvane/shell/window/main_window.h"
#include "corvane/shell/window/menu_events.h"
#include "corvane/shell/window/new_window.h"
#include "corvane/shell/window/server_use_tray.h"
#include "corvane/shell/window/sign_in_watch.h"
#include "corvane/shell/window/window_setup.h"
#include "corvane/shell/window/zoom.h"

namespace corvane::desktop {

Result<ShellUiParts> setup_shell_ui(const ShellContext& shell, const ShellUiOptions& options) {
  const framework::App& app = shell.app;
  const LogFn log = shell.log();

  if (auto links = deep_link(app)) {
    links->on_open_url(
        [shell](const std::vector<std::string>& urls) { handle_connect_link(shell, urls); });
    // The answer is a result around an optional list, so both layers are tested: a failed query
    // and a start without links each skip the call.
    if (auto current = links->get_current(); current && *current) {
      handle_start_links(shell, **current);
    }
  }

  store_zoom_level(*shell.windows, load_zoom_setting(shell.data_dir));
  const UrlOpenFn open_url = options.open_url ? options.open_url : reporting_url_opener(app, log);

  // The navigation, new-window and default page-load handlers share this one object, which lives
  // as long as one of them holds it.
  auto routing = std::make_shared<WindowRouting>();
  routing->shell = shell;
  routing->open_url = open_url;
  routing->start_sign_in = options.start_sign_in;
  if (!routing->start_sign_in) {
    SignInWatch watch;
    watch.shell = shell;
    watch.open_url = options.open_url;
    routing->start_sign_in = [watch](const std::string& url) { spawn_status_poll(watch, url); };
  }
  MainWindowHandlers handlers;
  handlers.on_navigation = [routing](const std::string& url) {
    return on_navigation_request(*routing, url);
  };
  handlers.on_new_window = [routing](const std::string& url,
                                     const framework::NewWindowFeatures& features,
                                     const framework::NewWindowOpener& opener) {
    return on_new_window_request(*routing, url, features, opener);
  };
  handlers.on_page_load = options.on_main_page_load;
  if (!handlers.on_page_load) {
    handlers.on_page_load = [routing](const framework::WebviewWindow& w, const std::string& url,
                                      framework::PageLoadEvent event) {
      on_main_page_load(*routing, w, url, event);
    };
  }
  auto main = build_main_window(app, main_window_launch(shell.env), handlers, log);
  if (!main) return fail(main.error());

  std::optional<framework::MenuEntry> updater_item = build_app_menu(app, log);

  auto ctx = std::make_shared<MenuEventContext>();
  ctx->shell = shell;
  ctx->open_url = open_url;
  ctx->provisioner_origin = options.provisioner_origin;
  // The login entry comes into being while the tray is built, so the builder passes it to this
  // callback, which files it in the context before returning the click handler that reads the same
  // context.
  auto tray = build_tray_icon(app, [ctx](framework::MenuEntry login) {
    ctx->login = login;
    return [ctx](const framework::App&, const std::string& id) { on_menu_event(*ctx, id); };
  });
  if (!tray) return fail(tray.error());
  app.manage(ServerUseTray{tray->menu});
  register_voice_tray(app, tray->menu, log);
  app.manage(VoiceSnapshotLog{log});
  return ShellUiParts{*main, *tray, updater_item};
}

}  // namespace corvane::desktop
