#pragma once
// `UpdaterState`, the one record the updater's parts share: the update on offer and its phase,
// the user's update settings, the menu and tray handles it changes, the hooks the shell core
// supplies, and the deferral to quit. Each field has its own lock and no two are ever held
// together; nothing logs, emits or touches a menu with a lock held.
//
// The transitions below move an offer between phases and tell the pages ("corvane://update-*"
// events to the window "main"), the menus and the tray. Downloads run on threads of their own,
// one per staged file at a time: a second start for a file already downloading joins it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/common/clock.h"
#include "corvane/common/error.h"
#include "corvane/framework/menu.h"
#include "corvane/framework/tray.h"
#include "corvane/framework/update_install.h"
#include "corvane/framework/updater.h"
#include "corvane/platform/xdg_dirs.h"
#include "corvane/shell/core/desktop_settings.h"
#include "corvane/shell/server_link/server_link_services.h"

namespace corvane::framework {
class App;
}

namespace corvane::desktop {

enum class UpdatePhase { Available, Downloading, Ready, Failed, Waiting, Restarting, Installing };
const char* phase_name(UpdatePhase phase);

enum class CheckOutcome { None, Checking, UpToDate, CheckFailed };

struct OfferedUpdate {
  framework::updater::Release release;
  std::optional<std::filesystem::path> staged_path;
  std::optional<std::string> failure;
  std::uint64_t percent = 0;
  UpdatePhase phase = UpdatePhase::Available;
};

// What the state is built from; tests give their own.
struct UpdaterDeps {
  std::filesystem::path data_dir;
  LogFn log;
  Clock* clock = nullptr;
  platform::EnvLookup env;
  std::string product_name = "Corvane";
  std::string current_version;
  nlohmann::json plugins;  // the configuration's plugin table
  std::optional<framework::TrayIcon> tray_icon;
  std::optional<framework::Menu> tray_menu;
  std::optional<framework::MenuEntry> app_menu_item;
  std::function<void()> stop_backend_hook;
  std::function<void()> updating_page_hook;
  std::function<std::expected<std::uint32_t, std::string>()> activity_probe;
  // The release channel: the backend's port (0: none chosen) and the launch secret.
  std::function<std::uint16_t()> backend_port;
  std::function<std::optional<std::string>()> launch_secret;
  framework::updater::InstallLayout install_layout;
  // Ends the process and starts the (new) program; App::relaunch in the shell.
  std::function<void()> relaunch;
};

// The dashboard's report of what the user is doing (IPC `report_desktop_activity`).
struct DashboardActivity {
  bool sending = false;
  bool modal_open = false;
  std::uint64_t idle_seconds = 0;
  bool operator==(const DashboardActivity&) const = default;
};

// Why the safe-moment check does not restart now.
enum class AutoInstallBlock {
  Off,
  NothingReady,
  Postponed,
  Sending,
  ModalOpen,
  InUse,
  AgentWorking
};

struct ActivityState {
  Clock::TimePoint last_active{};
  std::optional<Clock::TimePoint> postponed_until;
  std::optional<Clock::TimePoint> notice_started;
  DashboardActivity last_report;
  std::optional<Clock::TimePoint> report_received;
  bool notice_opened_dialog = false;
  std::optional<AutoInstallBlock> last_block;
};

// The update dialog and the safe-moment restart plug in here; unset hooks do nothing.
struct UpdaterUiHooks {
  std::function<void(const framework::App&, bool by_user)> spawn_update_dialog;
  std::function<void(const framework::App&)> emit_update_dialog;
  std::function<void(const framework::App&)> restart_when_idle;
};

struct UpdaterState {
  explicit UpdaterState(UpdaterDeps d) : deps(std::move(d)) {}

  UpdaterDeps deps;
  UpdaterUiHooks ui;
  std::optional<framework::MenuEntry> install_item;  // "updater-install"

  mutable std::mutex separator_mu;
  std::optional<framework::MenuEntry> install_separator;

  mutable std::mutex offer_mu;
  std::optional<OfferedUpdate> offer;

  mutable std::mutex settings_mu;
  UpdateSettings settings;

  mutable std::mutex dialog_mu;
  std::optional<std::string> dialog_opened_for;

  mutable std::mutex deferred_mu;
  std::optional<std::string> deferred_version;

  mutable std::mutex outcome_mu;
  CheckOutcome check_outcome = CheckOutcome::None;

  mutable std::mutex activity_mu;
  ActivityState activity;

  // The update window built last has been placed and shown; the user asked for it.
  std::atomic<bool> dialog_shown{false};
  std::atomic<bool> dialog_opened_by_user{false};

  std::atomic<bool> install_item_shown{false};
  std::atomic<bool> install_when_ready{false};
  // The update checks start once per application.
  std::once_flag checks_started;
  // The update dialog's title bar height, measured at its first fit.
  std::mutex title_bar_mu;
  std::optional<double> title_bar;

  // Staged paths whose download thread runs.
  std::mutex downloads_mu;
  std::set<std::filesystem::path> downloads;
};

std::optional<UpdatePhase> offered_phase(const UpdaterState& state);
void remember_offered_update(UpdaterState& state, OfferedUpdate offer);

// UpdateStatus, or null without an offer.
// The members in the order the pages document them; null without an offer.
nlohmann::ordered_json build_update_status(const UpdaterState& state);
void emit_update_status(const framework::App& app, const UpdaterState& state);
void emit_update_offer(const framework::App& app, const UpdaterState& state, std::string_view event,
                       const OfferedUpdate& offer);
void emit_update_error(const framework::App& app, const UpdaterState& state,
                       std::string_view version, std::string_view reason);

void set_updater_menu_text(const UpdaterState& state, const std::string& text, bool enabled);
void set_tray_status(const UpdaterState& state, std::optional<std::string> title,
                     std::optional<std::string> tooltip);
void show_install_item_once(const framework::App& app, UpdaterState& state);

void start_update_download(const framework::App& app, UpdaterState& state);
void mark_update_ready(const framework::App& app, UpdaterState& state);
void mark_update_failed(const framework::App& app, UpdaterState& state, std::string_view version,
                        std::string_view reason);
// The dialog opens once per version, never for the version deferred to quit.
void open_update_dialog_once(const framework::App& app, UpdaterState& state,
                             const std::string& version);

// The download thread's body: download, check the signature, stage, mark ready or failed. A stop
// request ends the download (the partial file stays for a later resume).
void update_download_thread(const framework::App& app, std::shared_ptr<UpdaterState> state,
                            framework::updater::Release release, std::stop_token stop = {});

// Installation.
std::optional<OfferedUpdate> begin_install(UpdaterState& state);
Result<void> install_staged_update(const framework::App& app, UpdaterState& state,
                                   const OfferedUpdate& copy);
void restart_to_install(const framework::App& app, std::shared_ptr<UpdaterState> state);
void install_update_at_quit_with(const framework::App& app, UpdaterState& state);
void defer_install_to_quit(const framework::App& app, UpdaterState& state);
void close_update_window(const framework::App& app);

}  // namespace corvane::desktop
