/*
 * Registers the start-at-login plugin and forwards queries and changes to the runtime on the main
 * thread. The plugin's initialize leaves the arguments and a registration flag on the core.
 * autostart() checks that flag before giving out a handle, whose enable and disable read the
 * arguments back.
 */
#include "corvane/framework/autostart.h"

#include "corvane/framework/app_core.h"
#include "corvane/framework/runtime.h"

namespace corvane::framework {
namespace {

class AutostartPlugin final : public Plugin {
 public:
  explicit AutostartPlugin(std::vector<std::string> args) : args_(std::move(args)) {}
  std::string_view name() const override { return "autostart"; }
  Result<void> initialize(const App& app) override {
    // Stored before the flag goes up, so whoever sees the flag set also finds the arguments.
    app.core()->autostart_args = args_;
    app.core()->autostart_registered = true;
    return {};
  }

 private:
  std::vector<std::string> args_;
};

// The backend's services are called on the main thread; from there the call runs at once.
template <typename T>
Result<T> on_main(const App& app, const std::function<Result<T>(Runtime&)>& fn) {
  std::optional<Result<T>> out;
  auto r = app.run_main_sync([&] { out = fn(app.runtime()); });
  // Checked before the dereference below, because out may still be empty when the hop to the main
  // thread fails.
  if (!r) return fail(r.error());
  return std::move(*out);
}

}  // namespace

Result<bool> Autostart::is_enabled() const {
  return on_main<bool>(app_, [](Runtime& rt) { return rt.autostart_enabled(); });
}

Result<void> Autostart::enable() const {
  auto args = app_.core()->autostart_args;
  return on_main<void>(app_, [&](Runtime& rt) { return rt.set_autostart(true, args); });
}

Result<void> Autostart::disable() const {
  auto args = app_.core()->autostart_args;
  return on_main<void>(app_, [&](Runtime& rt) { return rt.set_autostart(false, args); });
}

std::unique_ptr<Plugin> autostart_plugin(std::vector<std::string> args) {
  return std::make_unique<AutostartPlugin>(std::move(args));
}

Result<Autostart> autostart(const App& app) {
  if (!app.core()->autostart_registered) return fail("the autostart plugin is not registered");
  return Autostart(app);
}

}  // namespace corvane::framework
