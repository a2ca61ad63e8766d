/*
 * Sets a flag on the app core when the plugin is initialized, hands out the notification handle
 * only if that flag is set, and passes each notification to the runtime on the main thread.
 */
#include "corvane/framework/notification.h"

#include "corvane/framework/app_core.h"
#include "corvane/framework/runtime.h"

namespace corvane::framework {
namespace {

class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  Result<void> initialize(const App& app) override {
    app.core()->notifications_registered = true;
    return {};
  }
};

}  // namespace

Result<void> Notifications::show(std::string title, std::string body) const {
  std::optional<Result<void>> out;
  // `out` is filled only when the task ran, so `r` must be tested before `out` is dereferenced.
  auto r = app_.run_main_sync([&] { out = app_.runtime().notify(title, body); });
  if (!r) return fail(r.error());
  return *out;
}

std::unique_ptr<Plugin> notification_plugin() { return std::make_unique<NotificationPlugin>(); }

Result<Notifications> notifications(const App& app) {
  if (!app.core()->notifications_registered) {
    return fail("the notification plugin is not registered");
  }
  return Notifications(app);
}

}  // namespace corvane::framework
