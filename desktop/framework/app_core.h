#pragma once
// Internal: the state behind every App handle, and the core's side of the backend seam (the
// AppHost). Shared fields are guarded by `mu_`; handlers are copied out under it and called
// without it. Backend callbacks arrive on the main thread.

#include <any>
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

#include "corvane/framework/app.h"
#include "corvane/framework/app_builder.h"
#include "corvane/framework/context.h"
#include "corvane/framework/deep_link.h"
#include "corvane/framework/event_registry.h"
#include "corvane/framework/menu.h"
#include "corvane/framework/menu_model.h"
#include "corvane/framework/runtime.h"
#include "corvane/framework/webview_window.h"

namespace corvane::framework::detail {

class WindowCore;
struct TrayCore;
struct DeepLinkState;

class AppCore final : public AppHost, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(std::shared_ptr<Runtime> runtime, Context context);
  ~AppCore() override;

  App app() { return App(shared_from_this()); }
  Runtime& runtime() { return *runtime_; }
  const Context& context() const { return context_; }
  const std::shared_ptr<MenuDomain>& menu_domain() const { return menu_domain_; }

  // Set by the builder before build() returns.
  PageLoadHook page_load_hook;
  InvokeHandler invoke_handler;
  SetupHandler setup_handler;
  std::vector<std::unique_ptr<Plugin>> plugins;

  // Loop.
  Result<int> run(RunEventHandler handler);
  void request_exit(std::optional<int> code, bool relaunch, std::string reason);
  Result<void> post(std::function<void()> fn);
  Result<void> run_sync(std::function<void()> fn);
  bool loop_running() const { return loop_state_ == kRunning; }

  // Managed state.
  bool manage(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state(std::type_index type);

  // Windows (registry guarded by mu_; creation on the main thread).
  Result<std::shared_ptr<WindowCore>> create_window(WebviewWindowBuilder::Options options);
  std::shared_ptr<WindowCore> window(std::string_view label);
  std::vector<std::shared_ptr<WindowCore>> windows();
  void window_destroyed(const std::string& label);

  // Events: target nullopt broadcasts.
  EventRegistry& events() { return events_; }
  Result<void> emit(std::optional<std::string_view> target, std::string_view event,
                    const nlohmann::ordered_json& payload);

  // Menus and tray.
  Result<void> set_menu(const Menu& menu);
  std::optional<Menu> menu();
  void set_menu_handler(MenuEventHandler handler);
  void menus_changed();
  // Finds an enabled item for the key in the app menu, then the tray menus, and acts on it.
  bool handle_accelerator(const KeyPress& press);
  Result<std::shared_ptr<TrayCore>> add_tray(const std::string& id, TraySpec spec);
  std::shared_ptr<TrayCore> tray(std::string_view id);

  // Plugins' state.
  void set_deep_link(std::shared_ptr<DeepLinkState> state);
  std::shared_ptr<DeepLinkState> deep_link();
  // A later launch the shell heard: the links among its arguments go to the deep-link handlers.
  void on_second_launch(const SecondLaunch& launch);
  std::atomic<bool> autostart_registered{false};
  std::atomic<bool> dialogs_registered{false};
  std::atomic<bool> notifications_registered{false};
  std::vector<std::string> autostart_args;  // written once during build

  // AppHost.
  void on_menu_click(const std::string& id) override;
  void on_open_urls(const std::vector<std::string>& urls) override;
  void on_quit_requested(const std::string& reason) override;

 private:
  enum LoopState { kNotStarted, kRunning, kEnded };
  void raise(RunEvent& event);
  // Handlers often hold App handles; dropping them once the loop is over breaks the cycle.
  void release_handlers();
  void finish_exit(int code, const std::string& reason);
  void perform_standard(StandardItem item, const std::optional<AboutMetadata>& about);
  std::shared_ptr<WindowCore> focused_window();
  std::vector<std::shared_ptr<MenuNode>> installed_menu_roots();

  std::shared_ptr<Runtime> runtime_;
  Context context_;
  std::shared_ptr<MenuDomain> menu_domain_;
  EventRegistry events_;

  std::atomic<int> loop_state_{kNotStarted};
  bool run_called_ = false;  // guarded by mu_
  bool exiting_ = false;     // main thread only
  bool relaunch_ = false;    // main thread only
  int exit_code_ = 0;        // main thread only
  RunEventHandler run_handler_;

  std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows_;
  std::optional<Menu> app_menu_;
  MenuEventHandler menu_handler_;
  std::map<std::string, std::shared_ptr<TrayCore>, std::less<>> trays_;
  std::shared_ptr<DeepLinkState> deep_link_;
};

struct TrayCore {
  std::string id;
  std::weak_ptr<AppCore> app;
  std::mutex mu;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  std::optional<Menu> menu;
  std::unique_ptr<NativeTray> native;  // main thread only
};

struct DeepLinkState {
  std::mutex mu;
  std::vector<std::string> schemes;
  std::optional<std::vector<std::string>> current;
  std::vector<OpenUrlHandler> handlers;
};

}  // namespace corvane::framework::detail
