#pragma once
// The shell's application: built on the chosen window backend with the shell's plugins, the zoom
// page script, the IPC dispatcher and the setup that builds the windows, the tray and the
// updater and starts the backend's supervision (or the start page's failure hook after a refused
// launch) and the exit watch. Its run ends by stopping the backend and installing an update
// staged for the quit. Main thread only.

#include <functional>
#include <memory>

#include "corvane/common/error.h"
#include "corvane/framework/app.h"
#include "corvane/framework/context.h"
#include "corvane/framework/run_event.h"
#include "corvane/shell/core/first_launch.h"
#include "corvane/shell/core/shell_context.h"
#include "corvane/shell/core/ui_backend.h"

namespace corvane::desktop {

// `shell` is filled except for its app, which the caller sets from the result before the run.
Result<framework::App> build_shell_app(const UiBackend& ui, framework::Context context,
                                       std::shared_ptr<ShellContext> shell, LaunchOutcome outcome);

// The run's event handler: a quit request is logged and shows the quitting page; at Exit the
// tasks are asked to stop, the backend is stopped, an update staged for the quit is installed,
// and then `at_exit` runs, before a relaunch starts the next copy (which must find the
// single-copy lock free).
std::function<void(const framework::App&, framework::RunEvent&)> shell_run_handler(
    std::shared_ptr<ShellContext> shell, std::function<void()> at_exit = {});

// Runs the event loop and ends the process with its exit code (101 when the run failed).
// `at_exit` as for shell_run_handler.
[[noreturn]] void run_shell_app(const framework::App& app, std::shared_ptr<ShellContext> shell,
                                std::function<void()> at_exit = {});

}  // namespace corvane::desktop
