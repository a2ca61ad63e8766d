#pragma once
// What the shell core needs of the updater: its state record, the once-per-process start of
// its loops, the install at quit and the current phase, and the bodies of the updater's IPC
// commands. Without a registered `UpdaterState` (it could not be built) each call does nothing
// and the commands answer "the updater is not running". Thread-safe.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/common/clock.h"
#include "corvane/common/error.h"
#include "corvane/framework/menu.h"
#include "corvane/framework/tray.h"
#include "corvane/platform/xdg_dirs.h"
#include "corvane/shell/server_link/server_link_services.h"
#include "corvane/shell/updater/update_state.h"

namespace corvane::framework {
class App;
class Menu;
class MenuEntry;
class WebviewWindow;
}  // namespace corvane::framework

namespace corvane::desktop {

// What the updater needs of the shell: stopping the backend before an install, showing the
// "updating" page right before it, and the busy probe (active agent work, or an error text).
struct UpdaterHooks {
  std::function<void()> stop_backend;
  std::function<void()> show_updating_page;
  std::function<std::expected<std::uint32_t, std::string>()> busy_probe;
  // Where the updater keeps its files and logs, and the menus and tray it changes.
  std::filesystem::path data_dir;
  LogFn log;
  Clock* clock = nullptr;
  platform::EnvLookup env;
  std::optional<framework::TrayIcon> tray_icon;
  std::optional<framework::Menu> tray_menu;
  std::optional<framework::MenuEntry> app_menu_item;
};

// Builds the state (install item, settings loaded and logged, the update dialog and the
// safe-moment restart plugged into its UI hooks). Fails when the install item cannot be created.
Result<std::shared_ptr<UpdaterState>> make_updater_state(const framework::App& app,
                                                         UpdaterDeps deps);

// Registers `UpdaterState` in the app's managed state (when the updater can be set up) with the
// hooks. Returns nothing; the shell goes on either way.
void setup_updater_state(framework::App& app, UpdaterHooks hooks);

// The phase of the offered update; nullopt when none is offered.
std::optional<UpdatePhase> current_update_phase(const UpdaterState& state);

// Starts the update-check and safe-restart loops the first time it is called for the app's
// `UpdaterState`; does nothing when the app holds none.
void start_update_checks_once(framework::App& app);

// Installs an update staged to install on quit; does nothing when the app holds no
// `UpdaterState` or nothing is staged. Never fails towards the caller.
void install_update_at_quit(framework::App& app);

// The updater's app-menu item "Check for Updates…" (id updater-app-menu) at the top of the
// Help menu, followed by a separator; logs "app menu {}: {}" with Help's text and entries.
Result<framework::MenuEntry> build_updater_menu(const framework::App& app,
                                                const framework::Menu& menu, const LogFn& log);
// Opens the update dialog as asked for by the user; nothing without `UpdaterState`.
void open_update_dialog(const framework::App& app);
// The test launch's preview of the update dialog; never fails towards the caller.
void test_update_dialog_hook(const framework::App& app);

// IPC bodies (inline). Without `UpdaterState` those that need it fail with
// "the updater is not running"; `update_status` then answers null.
Result<nlohmann::json> update_now(const framework::App& app);
Result<nlohmann::json> agents_busy(const framework::App& app);
Result<nlohmann::ordered_json> update_status(const framework::App& app);
Result<nlohmann::json> set_auto_update(const framework::App& app, bool enabled);
Result<nlohmann::json> download_update(const framework::App& app);
Result<nlohmann::json> restart_to_update(const framework::App& app);
Result<nlohmann::json> restart_to_update_when_idle(const framework::App& app);
// Needs no `UpdaterState`: sizes the calling window to its content ("bad height" unless height
// is finite and above 0 and viewport finite).
Result<nlohmann::json> fit_update_dialog(const framework::WebviewWindow& window, double height,
                                         double viewport);
Result<nlohmann::json> show_update_dialog(const framework::App& app);
Result<nlohmann::ordered_json> update_dialog_state(const framework::App& app);
Result<nlohmann::json> skip_update_version(const framework::App& app);
Result<nlohmann::json> close_update_dialog(const framework::App& app);
Result<nlohmann::json> cancel_auto_install(const framework::App& app);
Result<nlohmann::json> install_update_on_quit(const framework::App& app);
Result<nlohmann::json> report_desktop_activity(const framework::App& app,
                                               const DashboardActivity& activity);

}  // namespace corvane::desktop
