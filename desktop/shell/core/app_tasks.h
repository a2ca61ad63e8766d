#pragma once
// The shell's background threads belong to one TaskRunner kept in the app's managed state.
// desktop_main registers it when the app is built, requests stop at the Exit run event and joins
// every task once the loop has ended (a task may be waiting on the main thread until then).
// Code that has an app spawns through it; an app that has none yet (a test's) gets one on first
// use, joined when the test stops it or when the app's last handle goes. Thread-safe.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/common/task_runner.h"
#include "corvane/framework/app.h"

namespace corvane::desktop {

// The app's runner, created and registered by the first caller.
std::shared_ptr<TaskRunner> app_tasks(const framework::App& app);

// Runs `fn` on the app's runner. Once the program is stopping nothing runs, and the refusal
// goes to `log` when one is given.
void spawn_app_task(const framework::App& app, std::string what, TaskRunner::Task fn,
                    const std::function<void(std::string_view)>& log = {});

}  // namespace corvane::desktop
