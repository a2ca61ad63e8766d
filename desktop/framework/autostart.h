#pragma once
// Start-at-login plugin: whether the program starts at login, and switching it. The backend
// keeps the setting (an XDG autostart entry on Linux). Thread-safe; each call may block briefly
// on the file system.

#include <memory>
#include <string>
#include <vector>

#include "corvane/common/error.h"
#include "corvane/framework/app.h"
#include "corvane/framework/hooks.h"

namespace corvane::framework {

class Autostart {
 public:
  explicit Autostart(App app) : app_(std::move(app)) {}
  Result<bool> is_enabled() const;
  Result<void> enable() const;
  Result<void> disable() const;

 private:
  App app_;
};

// `args` are appended to the program's command line when it starts at login.
std::unique_ptr<Plugin> autostart_plugin(std::vector<std::string> args = {});
// Fails when the plugin was not attached to the builder.
Result<Autostart> autostart(const App& app);

}  // namespace corvane::framework
