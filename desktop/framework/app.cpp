#include "corvane/framework/app.h"

#include "corvane/framework/app_core.h"
#include "corvane/framework/autostart.h"
#include "corvane/framework/deep_link.h"
#include "corvane/framework/dialog.h"
#include "corvane/framework/notification.h"
#include "corvane/framework/tray.h"
#include "corvane/framework/webview_window.h"
#include "corvane/framework/window_core.h"

namespace corvane::framework {

Result<int> App::run(RunEventHandler on_run_event) const {
  return core_->run(std::move(on_run_event));
}

bool App::tray_host_available() const { return runtime().tray_host_available(); }

void App::exit(int code, std::string reason) const {
  core_->request_exit(code, false, std::move(reason));
}

void App::relaunch() const { core_->request_exit(0, true, "a relaunch"); }

Result<void> App::post_main(std::function<void()> fn) const { return core_->post(std::move(fn)); }

Result<void> App::run_main_sync(std::function<void()> fn) const {
  return core_->run_sync(std::move(fn));
}

bool App::on_main_thread() const { return core_->runtime().is_main_thread(); }

Result<void> App::deliver_second_launch(std::vector<std::string> args, std::string cwd) const {
  return core_->post([core = core_, launch = SecondLaunch{std::move(args), std::move(cwd)}] {
    core->on_second_launch(launch);
  });
}

bool App::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  return core_->manage(type, std::move(value));
}

std::shared_ptr<void> App::state_any(std::type_index type) const { return core_->state(type); }

const AppConfig& App::config() const { return core_->context().config; }

const Context& App::context() const { return core_->context(); }

std::optional<WebviewWindow> App::get_webview_window(std::string_view label) const {
  if (auto w = core_->window(label)) return WebviewWindow(w);
  return std::nullopt;
}

std::vector<WebviewWindow> App::webview_windows() const {
  std::vector<WebviewWindow> out;
  for (auto& w : core_->windows()) out.emplace_back(w);
  return out;
}

Result<void> App::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  return core_->emit(std::nullopt, event, payload);
}

Result<void> App::emit_to(std::string_view label, std::string_view event,
                          const nlohmann::ordered_json& payload) const {
  return core_->emit(label, event, payload);
}

Result<void> App::set_menu(const Menu& menu) const { return core_->set_menu(menu); }

std::optional<Menu> App::menu() const { return core_->menu(); }

void App::on_menu_event(MenuEventHandler handler) const {
  core_->set_menu_handler(std::move(handler));
}

std::optional<TrayIcon> App::tray_by_id(std::string_view id) const {
  if (auto t = core_->tray(id)) return TrayIcon(t);
  return std::nullopt;
}

Result<Autostart> App::autostart() const {
  if (!core_->autostart_registered) return fail("the autostart plugin is not registered");
  return Autostart(*this);
}

Result<DeepLink> App::deep_link() const {
  auto s = core_->deep_link();
  if (!s) return fail("the deep-link plugin is not registered");
  return DeepLink(s);
}

Result<Dialogs> App::dialogs() const {
  if (!core_->dialogs_registered) return fail("the dialog plugin is not registered");
  return Dialogs(*this);
}

Result<Notifications> App::notifications() const {
  if (!core_->notifications_registered) return fail("the notification plugin is not registered");
  return Notifications(*this);
}

Runtime& App::runtime() const { return core_->runtime(); }

}  // namespace corvane::framework
