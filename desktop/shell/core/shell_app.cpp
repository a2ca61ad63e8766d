/*
 * Assembles the desktop application and carries it from set-up to the end of the process.
 * build_shell_app registers the handlers; the setup handler makes the UI, gives the updater its
 * hooks and spawns the background tasks, which share one ShellContext through captured shared
 * pointers. A restart asked for over IPC comes back into start_restart_thread, which spawns one
 * more such task. Run events reach on_run_event, where Exit asks the tasks to stop before it stops
 * the backend, and run_shell_app joins them once the loop has returned.
 */
#include "corvane/shell/core/shell_app.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "corvane/framework/app_builder.h"
#include "corvane/framework/autostart.h"
#include "corvane/framework/deep_link.h"
#include "corvane/framework/dialog.h"
#include "corvane/framework/notification.h"
#include "corvane/framework/webview_window.h"
#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/core/backend_env.h"
#include "corvane/shell/core/backend_http.h"
#include "corvane/shell/core/backend_launch.h"
#include "corvane/shell/core/backend_restart.h"
#include "corvane/shell/core/backend_stop.h"
#include "corvane/shell/core/data_dir.h"
#include "corvane/shell/core/live_supervision.h"
#include "corvane/shell/updater/updater_services.h"
#include "corvane/shell/window/ipc_dispatch.h"
#include "corvane/shell/window/main_window.h"
#include "corvane/shell/window/menu_events.h"
#include "corvane/shell/window/shell_ui.h"
#include "corvane/shell/window/window_setup.h"
#include "corvane/shell/window/zoom.h"

namespace corvane::desktop {
namespace {

// The UI comes first because the updater hooks need its tray icon, tray menu and menu item. If it
// fails, the error goes back before the updater state is set or a task is spawned.
Result<void> setup_app(const framework::App& app, std::shared_ptr<ShellContext> shell,
                       LaunchOutcome outcome) {
  ShellUiOptions ui;
  ui.provisioner_origin = std::string(kProvisionerOrigin);
  auto parts = setup_shell_ui(*shell, ui);
  if (!parts) return fail(parts.error());

  framework::App handle = app;
  // Each hook holds the shared pointer by value, so the context stays alive for as long as the
  // updater keeps its hooks, well past this call.
  setup_updater_state(
      handle,
      UpdaterHooks{
          .stop_backend = [shell] { stop_backend(*shell->rt, shell->data_dir, shell->log()); },
          .show_updating_page = [shell] { show_updating_page(*shell); },
          .busy_probe = [shell] { return fetch_desktop_activity(*shell->rt); },
          .data_dir = shell->data_dir,
          .log = shell->log(),
          .clock = shell->clock,
          .env = shell->env,
          .tray_icon = parts->tray.icon,
          .tray_menu = parts->tray.menu,
          .app_menu_item = parts->updater_item,
      });
  test_update_dialog_hook(handle);

  // A refused launch left no start to supervise, so the two tasks exclude each other: either the
  // failure hook runs or the supervision does.
  if (outcome.refusal) {
    spawn_app_task(
        app, "refused launch report",
        [shell, refusal = *outcome.refusal](std::stop_token stop) {
          failed_hook_thread(*shell, refusal, stop);
        },
        shell->log());
  } else {
    // The captures read port and ticket here, not when the task gets to run. The supervision thus
    // works with the values of this first start, even if a restart changes the runtime in between.
    spawn_app_task(
        app, "start supervision",
        [shell, port = shell->rt->port.load(), ticket = shell->rt->restart_requests.load()](
            std::stop_token stop) { supervise_live_backend_start(*shell, port, ticket, stop); },
        shell->log());
  }
  // Also after a refused launch: a backend that a later restart starts is watched the same way.
  spawn_app_task(
      app, "backend exit watch",
      [shell](std::stop_token stop) {
        watch_backend_exit(
            *shell->rt, *shell->clock, shell->data_dir, shell->log(),
            [shell] {
              show_state_page(shell->app, "stopped", logs_dir(shell->data_dir).string(),
                              shell->log());
            },
            stop);
      },
      shell->log());
  return {};
}

// The restart command's thread: stop, start on `port`, supervise; a failure reaches the start
// page's failure hook.
void start_restart_thread(std::shared_ptr<ShellContext> shell, std::uint16_t port,
                          std::uint64_t ticket) {
  // The task can outlive the call that asked for the restart, so its closure owns the context,
  // port and ticket by value.
  spawn_app_task(
      shell->app, "backend restart",
      [shell, port, ticket](std::stop_token stop) {
        RestartHooks hooks;
        hooks.clock = shell->clock;
        hooks.log = shell->log();
        hooks.launch = [shell, port] {
          return launch_backend(*shell->rt, shell->data_dir, port, shell->log(), shell->env);
        };
        // The window is looked up by label at each call instead of being captured, since it can
        // come or go while the restart is under way.
        hooks.has_main_window = [shell] {
          return get_webview_window(shell->app, kMainWindowLabel).has_value();
        };
        // The supervision gets the same ticket and stop token as the restart itself, so both
        // belong to one request and end with one stop.
        hooks.supervise = [shell, port, ticket, stop] {
          supervise_live_backend_start(*shell, port, ticket, stop);
        };
        hooks.call_failed_hook = [shell] {
          // The window may be gone by the time the restart fails; the hook is then skipped without
          // an error.
          if (auto w = get_webview_window(shell->app, kMainWindowLabel)) {
            call_failed_hook(*w, shell->data_dir, LaunchRefusal::Other);
          }
        };
        backend_restart_thread(*shell->rt, shell->data_dir, hooks, ticket);
      },
      shell->log());
}

// Acts on ExitRequested and Exit; an event of another kind falls through untouched.
void on_run_event(const framework::App& app, framework::RunEvent& event,
                  const std::shared_ptr<ShellContext>& shell,
                  const std::function<void()>& at_exit) {
  const LogFn log = shell->log();
  if (event.kind == framework::RunEvent::Kind::ExitRequested) {
    log(fmt::format("quit requested: {}", event.reason));
    // Without a managed updater state the pointer is null, which counts as not installing, so the
    // quitting page is shown. During an installation the page already on screen stays.
    auto state = app.try_state<UpdaterState>();
    const bool installing = state && current_update_phase(*state) == UpdatePhase::Installing;
    if (!installing) show_state_page(app, "quitting", std::nullopt, log);
  } else if (event.kind == framework::RunEvent::Kind::Exit) {
    // Tasks stop waiting now; they are joined once the loop has ended (run_shell_app).
    app_tasks(app)->request_stop();
    // The backend is stopped before the update is installed, so the installation does not run
    // beside it. The caller's at_exit comes last, after both.
    stop_backend(*shell->rt, shell->data_dir, log);
    framework::App handle = app;
    install_update_at_quit(handle);
    // An empty std::function throws when called, and empty is the default for at_exit.
    if (at_exit) at_exit();
  }
}

}  // namespace

// The returned handler owns the context and at_exit, so it stays valid after the caller's own
// pointers are gone.
std::function<void(const framework::App&, framework::RunEvent&)> shell_run_handler(
    std::shared_ptr<ShellContext> shell, std::function<void()> at_exit) {
  return [shell = std::move(shell), at_exit = std::move(at_exit)](const framework::App& app,
                                                                  framework::RunEvent& event) {
    on_run_event(app, event, shell, at_exit);
  };
}

Result<framework::App> build_shell_app(const UiBackend& ui, framework::Context context,
                                       std::shared_ptr<ShellContext> shell, LaunchOutcome outcome) {
  // The dispatcher reads the shell's data directory, runtime, clock and environment; each call
  // brings its own app.
  auto ipc = std::make_shared<IpcContext>();
  // This is a copy made before the caller sets the app. Later changes to plain members of *shell
  // do not reach it, while the runtime and the window state are still shared through their
  // pointers.
  ipc->shell = *shell;
  // Captures the shared context, not the copy above: start_restart_thread reads shell->app, which
  // is set only after the build.
  ipc->start_restart_thread = [shell](std::uint16_t port, std::uint64_t ticket) {
    start_restart_thread(shell, port, ticket);
  };

  framework::AppBuilder builder(ui.runtime);
  builder.plugin(framework::autostart_plugin())
      .plugin(framework::notification_plugin())
      .plugin(framework::dialog_plugin())
      .plugin(framework::deep_link_plugin())
      .on_page_load(zoom_plus_page_script)
      .invoke_handler(
          [ipc](framework::Call call) { return dispatch_ipc_command(std::move(call), *ipc); })
      .setup(
          [shell, outcome](const framework::App& app) { return setup_app(app, shell, outcome); });
  return builder.build(std::move(context));
}

void run_shell_app(const framework::App& app, std::shared_ptr<ShellContext> shell,
                   std::function<void()> at_exit) {
  auto code = app.run(shell_run_handler(std::move(shell), std::move(at_exit)));
  // A task may have been waiting on the main thread; the ended loop fails such waits, so the
  // join cannot deadlock.
  app_tasks(app)->stop_and_join();
  // std::_Exit flushes no stdio buffers, so buffered output would be lost without this call.
  std::fflush(nullptr);
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().message.c_str());
    std::_Exit(101);
  }
  // Leaves without running destructors or atexit handlers, the caller's locals included. Whatever
  // must happen before the end has to be done above or in the Exit event.
  std::_Exit(*code);
}

}  // namespace corvane::desktop
