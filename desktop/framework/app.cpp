/*
 * Forwards the calls on an App handle to the shared AppCore, which does the work. The handle holds
 * only that shared pointer and does not test it, so a default-constructed App must be assigned
 * before use.
 */
#include "corvane/framework/app.h"

#include "corvane/framework/app_core.h"

namespace corvane::framework {

Result<int> App::run(RunEventHandler on_run_event) const {
  return core_->run(std::move(on_run_event));
}

bool App::tray_host_available() const { return runtime().tray_host_available(); }

void App::exit(int code, std::string reason) const {
  core_->request_exit(code, false, std::move(reason));
}

// The true flag is what sets a relaunch apart from exit, which passes false.
void App::relaunch() const { core_->request_exit(0, true, "a relaunch"); }

Result<void> App::post_main(std::function<void()> fn) const { return core_->post(std::move(fn)); }

Result<void> App::run_main_sync(std::function<void()> fn) const {
  return core_->run_sync(std::move(fn));
}

bool App::on_main_thread() const { return core_->runtime().is_main_thread(); }

Result<void> App::deliver_second_launch(std::vector<std::string> args, std::string cwd) const {
  // The task holds its own reference to the core and owns the arguments, so it does not depend on
  // this handle or the caller's strings still existing when it runs.
  return core_->post([core = core_, launch = SecondLaunch{std::move(args), std::move(cwd)}] {
    core->on_second_launch(launch);
  });
}

bool App::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  return core_->manage(type, std::move(value));
}

// The type is the key that manage_any stored under, which is what makes the cast in try_state
// valid.
std::shared_ptr<void> App::state_any(std::type_index type) const { return core_->state(type); }

const AppConfig& App::config() const { return core_->context().config; }

const Context& App::context() const { return core_->context(); }

Result<void> App::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  // nullopt stands for no target label; emit_to passes its label in the same place.
  return core_->emit(std::nullopt, event, payload);
}

Result<void> App::emit_to(std::string_view label, std::string_view event,
                          const nlohmann::ordered_json& payload) const {
  return core_->emit(label, event, payload);
}

Result<void> App::set_menu(const Menu& menu) const { return core_->set_menu(menu); }

void App::on_menu_event(MenuEventHandler handler) const {
  core_->set_menu_handler(std::move(handler));
}

Runtime& App::runtime() const { return core_->runtime(); }

}  // namespace corvane::framework
