/*
 * Holds the state that App handles share, split by how it is guarded. Registries, menus and the
 * deep-link state sit behind mu_, the exit fields belong to the main thread, and the loop state is
 * atomic so that other threads can test it. Work enters through AppCore's methods or through the
 * AppHost callbacks from the backend, and both routes can lead to perform_standard and
 * finish_exit. The engine has to be owned by a shared_ptr, since its tasks and events use
 * shared_from_this.
 */
#pragma once
// Internal: the implementation of AppCore, built by the AppBuilder. Shared fields are guarded by
// `mu_`; handlers are copied out under it and called without it. Backend callbacks arrive on
// the main thread.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "corvane/framework/app_core.h"
#include "corvane/framework/context.h"
#include "corvane/framework/event_registry.h"
#include "corvane/framework/menu.h"
#include "corvane/framework/menu_model.h"
#include "corvane/framework/runtime.h"
#include "corvane/framework/window_options.h"

namespace corvane::framework::detail {

class AppEngine final : public AppCore {
 public:
  AppEngine(std::shared_ptr<Runtime> runtime, Context context);
  ~AppEngine() override;

  Runtime& runtime() override { return *runtime_; }
  const Context& context() const override { return context_; }
  const std::shared_ptr<MenuDomain>& menu_domain() const override { return menu_domain_; }

  // Loop.
  Result<int> run(RunEventHandler handler) override;
  void request_exit(std::optional<int> code, bool relaunch, std::string reason) override;
  Result<void> post(std::function<void()> fn) override;
  Result<void> run_sync(std::function<void()> fn) override;
  bool loop_running() const override { return loop_state_ == kRunning; }

  // Managed state.
  bool manage(std::type_index type, std::shared_ptr<void> value) override;
  std::shared_ptr<void> state(std::type_index type) override;

  // Windows (registry guarded by mu_).
  Result<std::shared_ptr<WindowCore>> create_window(WindowOptions options) override;
  std::shared_ptr<WindowCore> window(std::string_view label) override;
  std::vector<std::shared_ptr<WindowCore>> windows() override;
  void window_destroyed(const std::string& label) override;

  EventRegistry& events() override { return events_; }
  Result<void> emit(std::optional<std::string_view> target, std::string_view event,
                    const nlohmann::ordered_json& payload) override;

  Result<void> set_menu(const Menu& menu) override;
  std::optional<Menu> menu() override;
  void set_menu_handler(MenuEventHandler handler) override;
  void menus_changed() override;
  bool handle_accelerator(const KeyPress& press) override;
  Result<std::shared_ptr<TrayCore>> add_tray(const std::string& id, TraySpec spec) override;
  std::shared_ptr<TrayCore> tray(std::string_view id) override;

  void set_deep_link(std::shared_ptr<DeepLinkState> state) override;
  std::shared_ptr<DeepLinkState> deep_link() override;
  void on_second_launch(const SecondLaunch& launch) override;

  // AppHost.
  void on_menu_click(const std::string& id) override;
  void on_open_urls(const std::vector<std::string>& urls) override;
  void on_quit_requested(const std::string& reason) override;

 private:
  // Passed through once in this order; kEnded is final, because run cannot be called twice.
  enum LoopState { kNotStarted, kRunning, kEnded };
  // shared_from_this comes from AppCore and yields that type, so the result is cast down.
  std::shared_ptr<AppEngine> self() {
    return std::static_pointer_cast<AppEngine>(shared_from_this());
  }
  // Takes the event by mutable reference, so request_exit can read back whether the handler
  // prevented the exit.
  void raise(RunEvent& event);
  // Handlers often hold App handles; dropping them once the loop is over breaks the cycle.
  void release_handlers();
  // Runs on the main thread, with exiting_ already set by the caller.
  void finish_exit(int code, const std::string& reason);
  void perform_standard(StandardItem item, const std::optional<AboutMetadata>& about);
  std::shared_ptr<WindowCore> focused_window();
  std::vector<std::shared_ptr<MenuNode>> installed_menu_roots();

  // Declared ahead of windows_ and trays_, so this reference to the runtime is released after
  // theirs to the native objects.
  std::shared_ptr<Runtime> runtime_;
  Context context_;
  // Has its own mutex for the menu nodes; mu_ guards which menus are installed.
  std::shared_ptr<MenuDomain> menu_domain_;
  EventRegistry events_;

  std::atomic<int> loop_state_{kNotStarted};
  bool run_called_ = false;  // guarded by mu_
  bool exiting_ = false;     // main thread only
  bool relaunch_ = false;    // main thread only
  int exit_code_ = 0;        // main thread only
  // Set before the loop starts and cleared after it ends, so raise reads it without a lock.
  RunEventHandler run_handler_;

  std::mutex mu_;
  // One value per type; the first one stays.
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows_;
  std::optional<Menu> app_menu_;
  MenuEventHandler menu_handler_;
  std::map<std::string, std::shared_ptr<TrayCore>, std::less<>> trays_;
  std::shared_ptr<DeepLinkState> deep_link_;
};

}  // namespace corvane::framework::detail
