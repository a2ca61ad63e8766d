#pragma once
// Internal: the state behind every App handle, as the handles, plugins and windows see it, and
// the core's side of the backend seam (the AppHost). It names windows, menus, trays and the
// deep-link state only by declaration, so every component that uses it sits above it; the
// implementation (app_engine.h) sits above them all and is built by the AppBuilder.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/error.h"
#include "corvane/framework/context.h"
#include "corvane/framework/hooks.h"
#include "corvane/framework/runtime.h"
#include "corvane/framework/window_options.h"

namespace corvane::framework {

class Menu;

namespace detail {

class EventRegistry;
class WindowCore;
struct DeepLinkState;
struct MenuDomain;
struct TrayCore;

class AppCore : public AppHost, public std::enable_shared_from_this<AppCore> {
 public:
  ~AppCore() override;

  virtual Runtime& runtime() = 0;
  virtual const Context& context() const = 0;
  virtual const std::shared_ptr<MenuDomain>& menu_domain() const = 0;

  // Set by the builder before build() returns.
  CorePageLoadHandler page_load_hook;
  InvokeHandler invoke_handler;
  SetupHandler setup_handler;
  std::vector<std::unique_ptr<Plugin>> plugins;

  // Loop.
  virtual Result<int> run(RunEventHandler handler) = 0;
  virtual void request_exit(std::optional<int> code, bool relaunch, std::string reason) = 0;
  virtual Result<void> post(std::function<void()> fn) = 0;
  virtual Result<void> run_sync(std::function<void()> fn) = 0;
  virtual bool loop_running() const = 0;

  // Managed state.
  virtual bool manage(std::type_index type, std::shared_ptr<void> value) = 0;
  virtual std::shared_ptr<void> state(std::type_index type) = 0;

  // Windows (creation on the main thread).
  virtual Result<std::shared_ptr<WindowCore>> create_window(WindowOptions options) = 0;
  virtual std::shared_ptr<WindowCore> window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<WindowCore>> windows() = 0;
  virtual void window_destroyed(const std::string& label) = 0;

  // Events: target nullopt broadcasts.
  virtual EventRegistry& events() = 0;
  virtual Result<void> emit(std::optional<std::string_view> target, std::string_view event,
                            const nlohmann::ordered_json& payload) = 0;

  // Menus and tray.
  virtual Result<void> set_menu(const Menu& menu) = 0;
  virtual std::optional<Menu> menu() = 0;
  virtual void set_menu_handler(MenuEventHandler handler) = 0;
  virtual void menus_changed() = 0;
  // Finds an enabled item for the key in the app menu, then the tray menus, and acts on it.
  virtual bool handle_accelerator(const KeyPress& press) = 0;
  virtual Result<std::shared_ptr<TrayCore>> add_tray(const std::string& id, TraySpec spec) = 0;
  virtual std::shared_ptr<TrayCore> tray(std::string_view id) = 0;

  // Plugins' state.
  virtual void set_deep_link(std::shared_ptr<DeepLinkState> state) = 0;
  virtual std::shared_ptr<DeepLinkState> deep_link() = 0;
  // A later launch the shell heard: the links among its arguments go to the deep-link handlers.
  virtual void on_second_launch(const SecondLaunch& launch) = 0;
  std::atomic<bool> autostart_registered{false};
  std::atomic<bool> dialogs_registered{false};
  std::atomic<bool> notifications_registered{false};
  std::vector<std::string> autostart_args;  // written once during build
};

}  // namespace detail
}  // namespace corvane::framework
