/*
 * Turns a page's IPC call into one run of a table entry. `dispatch_ipc_command` finds the entry by
 * name, checks the page's origin when the call comes from the main window, then runs the entry at
 * once or hands the call to a task. The entry's runner reads its arguments through `take`, which
 * rejects the call at the first bad one, and answers mostly with what a function in `ctx.bodies`
 * returns. The table is built once and shared by all contexts, so whatever differs between them
 * has to come in through `IpcContext`.
 */
#include "corvane/shell/window/ipc_dispatch.h"

#include <fmt/format.h>

#include <map>
#include <memory>

#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/core/backend_http.h"
#include "corvane/shell/core/backend_restart.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/window/ipc_args.h"
#include "corvane/shell/window/main_window.h"
#include "corvane/shell/window/self_test.h"
#include "corvane/shell/window/tab_commands.h"
#include "corvane/shell/window/zoom.h"

namespace corvane::desktop {
namespace {

using framework::Call;
using nlohmann::json;

using Runner = std::function<void(const Call&, const IpcContext&)>;

// One table entry. With `task` false the runner holds up the dispatching thread until it returns,
// so a body that waits on something slow belongs in an entry with `task` true.
struct Command {
  bool task = false;
  Runner run;
};

// Reads one argument; on failure rejects the call and yields nothing.
template <typename T>
std::optional<T> take(const Call& call, Result<T> value) {
  // The rejection is sent here, so a runner that gets nothing back must return without answering;
  // otherwise the call would be answered twice.
  if (!value) {
    call.resolver.reject(value.error().message);
    return std::nullopt;
  }
  return std::move(*value);
}

// Keeps a pointer to the member, not the function itself: the table is built once, while the
// bodies are known only when a context arrives. A context with replaced bodies is therefore served
// by the same table.
Runner app_only(AppBody IpcBodies::*member) {
  return [member](const Call& call, const IpcContext& ctx) {
    call.resolver.answer((ctx.bodies.*member)(call.app));
  };
}

Runner window_only(WindowBody IpcBodies::*member) {
  return [member](const Call& call, const IpcContext& ctx) {
    // A call whose window cannot be found is rejected with that error and the body does not run.
    auto window = take(call, call.window());
    if (window) call.resolver.answer((ctx.bodies.*member)(*window));
  };
}

// `key` is copied into the runner, which lives as long as the table. The window is resolved before
// the text is read, so when both are bad the page is told about the window.
Runner window_text(WindowTextBody IpcBodies::*member, std::string key) {
  return [member, key](const Call& call, const IpcContext& ctx) {
    auto window = take(call, call.window());
    if (!window) return;
    auto text = take(call, read_string_arg(call, key));
    if (text) call.resolver.answer((ctx.bodies.*member)(*window, *text));
  };
}

// Gives the page null once the restart is accepted, not once the backend is up again; a refusal
// becomes the error the page receives.
JsonResult restart_backend(const framework::App& app, const IpcContext& ctx) {
  const std::uint16_t port = ctx.shell.backend_port();
  BackendRuntime fallback;
  // A context without a runtime gets an empty one that lasts only for this call, so nothing
  // written to it is seen later.
  BackendRuntime& rt = ctx.shell.rt ? *ctx.shell.rt : fallback;
  const LogFn log = ctx.shell.log();
  // Both callbacks capture locals by reference, so they may run only before this function returns.
  // What outlives it, the port and the ticket, is handed to the restart thread by value.
  auto accepted = request_backend_restart(
      rt, port, log, [&] { show_state_page(app, "starting", std::nullopt, log); },
      [&](std::uint64_t ticket) {
        if (ctx.start_restart_thread) ctx.start_restart_thread(port, ticket);
      });
  if (!accepted) return fail(accepted.error());
  return nullptr;
}

// Built on first use and never changed afterwards, so references to its entries stay valid and
// lookups need no lock. `std::less<>` lets a `string_view` be looked up without making a string of
// it.
const std::map<std::string, Command, std::less<>>& command_table() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"restart_backend",
       {false,
        [](const Call& call, const IpcContext& ctx) {
          call.resolver.answer(restart_backend(call.app, ctx));
        }}},
      {"stop_other_copy",
       {false,
        [](const Call& call, const IpcContext&) {
          call.resolver.reject("Stopping another copy from this page is not available on Windows.");
        }}},
      {"desktop_tabs_ready",
       {false,
        [](const Call& call, const IpcContext& ctx) {
          // `exchange` returns the earlier value, so a page that reports twice is logged once.
          // `on_main_page_load` clears the flag when a page starts loading, which is why each new
          // page has to report again.
          if (!ctx.shell.windows->dashboard_tabs_enabled.exchange(true)) {
            ctx.shell.log()("dashboard tabs enabled");
          }
          call.resolver.resolve(nullptr);
        }}},
      {"zoom_in_shortcut",
       {false,
        [](const Call& call, const IpcContext& ctx) {
          // The page gets null whatever becomes of the zoom change; it is given the log for its
          // messages.
          set_zoom(call.app, ctx.shell.data_dir, ZoomChange::In, ctx.shell.log());
          call.resolver.resolve(nullptr);
        }}},
      {"test_log",
       {false,
        [](const Call& call, const IpcContext& ctx) {
          auto line = take(call, read_string_arg(call, "line"));
          if (!line) return;
          test_log(ctx.shell.env, *line, ctx.shell.log());
          call.resolver.resolve(nullptr);
        }}},
      {"update_now", {false, app_only(&IpcBodies::update_now)}},
      {"agents_busy", {false, app_only(&IpcBodies::agents_busy)}},
      {"update_status", {false, app_only(&IpcBodies::update_status)}},
      {"set_auto_update",
       {false,
        [](const Call& call, const IpcContext& ctx) {
          auto enabled = take(call, read_bool_arg(call, "enabled"));
          if (enabled) call.resolver.answer(ctx.bodies.set_auto_update(call.app, *enabled));
        }}},
      {"download_update", {false, app_only(&IpcBodies::download_update)}},
      {"restart_to_update", {false, app_only(&IpcBodies::restart_to_update)}},
      {"restart_to_update_when_idle", {false, app_only(&IpcBodies::restart_to_update_when_idle)}},
      {"fit_update_dialog",
       {false,
        [](const Call& call, const IpcContext& ctx) {
          // Window, height and viewport are read in this order, and the first bad one decides the
          // error text. A call lacking both numbers is told about `height` only.
          auto window = take(call, call.window());
          if (!window) return;
          auto height = take(call, read_number_arg(call, "height"));
          if (!height) return;
          auto viewport = take(call, read_number_arg(call, "viewport"));
          if (!viewport) return;
          call.resolver.answer(ctx.bodies.fit_update_dialog(*window, *height, *viewport));
        }}},
      {"show_update_dialog", {false, app_only(&IpcBodies::show_update_dialog)}},
      {"update_dialog_state", {false, app_only(&IpcBodies::update_dialog_state)}},
      {"skip_update_version", {false, app_only(&IpcBodies::skip_update_version)}},
      {"close_update_dialog", {false, app_only(&IpcBodies::close_update_dialog)}},
      {"cancel_auto_install", {false, app_only(&IpcBodies::cancel_auto_install)}},
      {"install_update_on_quit", {false, app_only(&IpcBodies::install_update_on_quit)}},
      {"report_desktop_activity",
       {false,
        [](const Call& call, const IpcContext& ctx) {
          auto activity = take(call, read_activity_arg(call, "activity"));
          if (activity) {
            call.resolver.answer(ctx.bodies.report_desktop_activity(call.app, *activity));
          }
        }}},
      {"voice_tray_update",
       {false,
        [](const Call& call, const IpcContext& ctx) {
          VoiceTrayUpdate update;
          // Two levels of optional: the outer one is empty when the call was already rejected, the
          // inner one when the page left the key out or sent null. Only the outer one ends the
          // runner, so an absent `enabled` still reaches the body.
          auto enabled = take(call, read_optional_bool_arg(call, "enabled"));
          if (!enabled) return;
          auto listening = take(call, read_bool_arg(call, "listening"));
          if (!listening) return;
          auto speaking = take(call, read_bool_arg(call, "speaking"));
          if (!speaking) return;
          auto agent = take(call, read_optional_string_arg(call, "agent"));
          if (!agent) return;
          auto agent_id = take(call, read_optional_string_arg(call, "agentId"));
          if (!agent_id) return;
          auto agents = take(call, read_agents_arg(call, "agents"));
          if (!agents) return;
          // Filled by position, so this list must keep the order of the fields in
          // `VoiceTrayUpdate`. The two neighbouring booleans, and the two neighbouring strings,
          // could be swapped without a compile error.
          update = {*enabled, *listening, *speaking, *agent, *agent_id, *agents};
          call.resolver.answer(ctx.bodies.voice_tray_update(call.app, call.webview_label, update));
        }}},
      {"voice_snapshot_main_window",
       {true,
        [](const Call& call, const IpcContext& ctx) {
          // Runs in a task, so the body is called off the dispatch path and gets the label of the
          // calling webview rather than a window.
          call.resolver.answer(ctx.bodies.voice_snapshot_main_window(call.app, call.webview_label));
        }}},
      {"server_access_grant",
       {true,
        [](const Call& call, const IpcContext& ctx) {
          auto window = take(call, call.window());
          if (!window) return;
          // A JSON null under `entry` is passed on as a value; only a missing key or an unreadable
          // payload is rejected here.
          auto entry = take(call, read_json_arg(call, "entry"));
          if (entry) call.resolver.answer(ctx.bodies.server_access_grant(*window, *entry));
        }}},
      {"computer_use_save",
       {true,
        [](const Call& call, const IpcContext& ctx) {
          auto window = take(call, call.window());
          if (!window) return;
          auto enabled = take(call, read_bool_arg(call, "enabled"));
          if (enabled) call.resolver.answer(ctx.bodies.computer_use_save(*window, *enabled));
        }}},
      {"computer_use_runtime", {true, window_text(&IpcBodies::computer_use_runtime, "action")}},
      {"computer_use_permissions",
       {true, window_text(&IpcBodies::computer_use_permissions, "action")}},
      {"computer_use_app_info", {true, window_text(&IpcBodies::computer_use_app_info, "bundleId")}},
      {"computer_use_choose_apps", {true, window_only(&IpcBodies::computer_use_choose_apps)}},
      {"computer_use_approve_app",
       {true, window_text(&IpcBodies::computer_use_approve_app, "bundleId")}},
  };
  return table;
}

}  // namespace

// Sets all 24 bodies; the other five commands are written out in the table. A member added to
// `IpcBodies` needs a line here too, since calling an empty `std::function` throws.
IpcBodies default_ipc_bodies() {
  IpcBodies b;
  b.update_now = update_now;
  b.agents_busy = agents_busy;
  b.update_status = update_status;
  b.download_update = download_update;
  b.restart_to_update = restart_to_update;
  b.restart_to_update_when_idle = restart_to_update_when_idle;
  b.show_update_dialog = show_update_dialog;
  b.update_dialog_state = update_dialog_state;
  b.skip_update_version = skip_update_version;
  b.close_update_dialog = close_update_dialog;
  b.cancel_auto_install = cancel_auto_install;
  b.install_update_on_quit = install_update_on_quit;
  b.set_auto_update = set_auto_update;
  b.fit_update_dialog = fit_update_dialog;
  b.report_desktop_activity = report_desktop_activity;
  b.voice_tray_update = voice_tray_update;
  b.voice_snapshot_main_window = voice_snapshot_main_window;
  b.server_access_grant = server_access_grant;
  b.computer_use_save = computer_use_save;
  b.computer_use_runtime = computer_use_runtime;
  b.computer_use_permissions = computer_use_permissions;
  b.computer_use_app_info = computer_use_app_info;
  b.computer_use_choose_apps = computer_use_choose_apps;
  b.computer_use_approve_app = computer_use_approve_app;
  return b;
}

// Copied once from the table's keys. The map sorts them, so `agents_busy` comes before
// `cancel_auto_install` whatever the order in the source.
const std::vector<std::string>& own_ipc_commands() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, command] : command_table()) out.push_back(name);
    return out;
  }();
  return names;
}

// An unknown name gives false, the same as a command that runs inline.
bool is_task_command(std::string_view name) {
  auto it = command_table().find(name);
  return it != command_table().end() && it->second.task;
}

bool dispatch_ipc_command(framework::Call call, const IpcContext& ctx) {
  // The name is checked first: an unknown one returns false with the resolver untouched, so that
  // the framework can still answer it.
  auto it = command_table().find(call.command);
  if (it == command_table().end()) return false;
  // The capabilities grant the main window's dashboard commands to any loopback port; only the
  // backend's own origin is the dashboard. Other windows keep what the capabilities give them
  // (the zoom shortcut from any loopback page).
  if (call.window_label == kMainWindowLabel &&
      call.origin.kind == framework::Origin::Kind::Remote &&
      !is_backend_origin(call.url, ctx.shell.backend_port())) {
    // Returns true although nothing ran, because the call has now been answered and must not be
    // passed on. Pages whose origin is not `Remote` do not reach this check.
    call.resolver.reject(fmt::format("Command {} not allowed by ACL", call.command));
    return true;
  }
  const Command& command = it->second;
  if (!command.task) {
    command.run(call, ctx);
    return true;
  }
  // Held apart from the call, which moves into the task: a stopping program answers here.
  const framework::App app = call.app;
  const framework::Resolver resolver = call.resolver;
  std::string what = "command " + call.command;
  // The task owns the call and copies of `ctx` and the runner, because the caller's context may be
  // gone by the time it runs. The stop token is ignored, so a body that has begun is not
  // interrupted through it.
  auto spawned = app_tasks(app)->spawn(
      std::move(what),
      [call = std::move(call), ctx, run = command.run](std::stop_token) { run(call, ctx); });
  // A refused task never runs its body, so the copied resolver gives the only answer.
  if (!spawned) resolver.reject(spawned.error().message);
  return true;
}

}  // namespace corvane::desktop
