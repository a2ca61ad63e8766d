#include "corvane/shell/core/app_tasks.h"

#include <utility>

namespace corvane::desktop {

std::shared_ptr<TaskRunner> app_tasks(const framework::App& app) {
  if (auto runner = app.try_state<TaskRunner>()) return runner;
  // Two first callers may race: manage keeps the first value, which both then read.
  (void)app.manage_shared(std::make_shared<TaskRunner>());
  return app.try_state<TaskRunner>();
}

void spawn_app_task(const framework::App& app, std::string what, TaskRunner::Task fn,
                    const std::function<void(std::string_view)>& log) {
  auto spawned = app_tasks(app)->spawn(std::move(what), std::move(fn));
  if (!spawned && log) log(spawned.error().message);
}

}  // namespace corvane::desktop
