#pragma once
// Notification plugin: a desktop notification with a title and a body. Thread-safe.

#include <string>

#include "corvane/common/error.h"
#include "corvane/framework/app.h"
#include "corvane/framework/hooks.h"

namespace corvane::framework {

class Notifications {
 public:
  explicit Notifications(App app) : app_(std::move(app)) {}
  // Fails when the notification service does not take it.
  Result<void> show(std::string title, std::string body) const;

 private:
  App app_;
};

std::unique_ptr<Plugin> notification_plugin();
// Fails when the plugin was not attached to the builder.
Result<Notifications> notifications(const App& app);

}  // namespace corvane::framework
