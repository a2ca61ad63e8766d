#pragma once
// The shell's one invoke handler: the 29 own commands, each with its arguments read strictly in
// a fixed order (ipc_args.h), run inline on the main thread or moved whole into a task of its
// own, and answered exactly once. Names are matched exactly; any other name is left to the
// framework ("Command {} not found"). A call from a remote page in the main window is taken only
// from the backend's own origin (scheme http, loopback host, the backend's port); others are
// refused as the ACL refuses them. Other windows are left to the ACL alone.

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/framework/call.h"
#include "corvane/framework/webview_window.h"
#include "corvane/shell/core/shell_context.h"
#include "corvane/shell/server_link/server_link_services.h"
#include "corvane/shell/updater/updater_services.h"

namespace corvane::desktop {

// Ordered, so that an answer reaches the page with its members in the order it was made.
using JsonResult = Result<nlohmann::ordered_json>;
using AppBody = std::function<JsonResult(const framework::App&)>;
using WindowBody = std::function<JsonResult(const framework::WebviewWindow&)>;
using WindowTextBody =
    std::function<JsonResult(const framework::WebviewWindow&, const std::string&)>;

// The bodies of the neighbours' commands; `default_ipc_bodies` gives the real ones.
struct IpcBodies {
  AppBody update_now, agents_busy, update_status, download_update, restart_to_update,
      restart_to_update_when_idle, show_update_dialog, update_dialog_state, skip_update_version,
      close_update_dialog, cancel_auto_install, install_update_on_quit;
  std::function<JsonResult(const framework::App&, bool)> set_auto_update;
  std::function<JsonResult(const framework::WebviewWindow&, double, double)> fit_update_dialog;
  std::function<JsonResult(const framework::App&, const DashboardActivity&)>
      report_desktop_activity;
  std::function<JsonResult(const framework::App&, const std::string&, const VoiceTrayUpdate&)>
      voice_tray_update;
  std::function<JsonResult(const framework::App&, const std::string&)> voice_snapshot_main_window;
  std::function<JsonResult(const framework::WebviewWindow&, const nlohmann::json&)>
      server_access_grant;
  std::function<JsonResult(const framework::WebviewWindow&, bool)> computer_use_save;
  WindowTextBody computer_use_runtime, computer_use_permissions, computer_use_app_info,
      computer_use_approve_app;
  WindowBody computer_use_choose_apps;
};
IpcBodies default_ipc_bodies();

struct IpcContext {
  // Its data directory, runtime, clock and environment are used; the app is the call's own.
  ShellContext shell;
  // Starts the restart thread (backend_restart_thread) for `port` and the request's ticket,
  // detached.
  std::function<void(std::uint16_t port, std::uint64_t ticket)> start_restart_thread;
  IpcBodies bodies = default_ipc_bodies();
};

// The 29 names, in the order of the command table.
const std::vector<std::string>& own_ipc_commands();
// Whether the command runs as a task (the eight that wait on the backend, a dialog or the user).
bool is_task_command(std::string_view name);

// True when the call was one of the 29 (answered, or handed to a task that answers it).
bool dispatch_ipc_command(framework::Call call, const IpcContext& ctx);

}  // namespace corvane::desktop
