#pragma once
// The application handle. Cheap to copy; every copy names the same application and may be used
// from any thread. The main thread is the thread of the run loop: handlers, callbacks and all
// window, menu and tray work run there. The handles the app hands out (windows, trays, plugins)
// are found through their own headers: get_webview_window(app, label), tray_by_id(app, id),
// dialogs(app) and the like.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/error.h"
#include "corvane/framework/hooks.h"
#include "corvane/framework/run_event.h"

namespace corvane::framework {

struct Context;
struct AppConfig;
class Menu;
class Runtime;
namespace detail {
class AppCore;
}

class App {
 public:
  // A handle to no application, until one is assigned; only assignment and copying are valid.
  App() = default;
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  // Runs the loop on the calling thread (or, for backends whose loop has a thread of its own,
  // waits for it) until the app exits. Runs the setup callback first; a failed setup ends the
  // loop at once and is returned as the error. Otherwise returns the exit code. Call once.
  Result<int> run(RunEventHandler on_run_event = {}) const;

  // Asks the loop to end with `code`: raises ExitRequested (which may prevent it) and then Exit.
  // `reason` says why, for the run events.
  void exit(int code, std::string reason = "an exit request") const;
  // Ends the loop like exit(0), except that ExitRequested cannot prevent it, then starts the
  // program again once the loop has ended.
  void relaunch() const;

  // Queues `fn` for the main thread; fails once the loop has ended.
  Result<void> post_main(std::function<void()> fn) const;
  // Runs `fn` on the main thread and waits for it: at once when already there. Fails, without
  // running it, when the loop is not running or ends before `fn` ran. Never call with a lock
  // held that the main thread may take.
  Result<void> run_main_sync(std::function<void()> fn) const;
  bool on_main_thread() const;
  // A later launch's arguments, heard by the program itself (its single-copy listener): on the
  // main thread, links of the deep-link schemes go to the deep-link handlers and the launch to
  // the second-launch handler, as a backend's own hand-over would. Fails once the loop is gone.
  Result<void> deliver_second_launch(std::vector<std::string> args, std::string cwd = {}) const;

  // Managed state: one value per type, shared by every handle. manage answers false (and keeps
  // the first value) when the type is already managed.
  template <typename T>
  bool manage(T value) const {
    return manage_any(typeid(T), std::make_shared<T>(std::move(value)));
  }
  // The same for a value that is built in place (one that cannot be moved, such as a record
  // holding locks).
  template <typename T>
  bool manage_shared(std::shared_ptr<T> value) const {
    return manage_any(typeid(T), std::move(value));
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_any(typeid(T)));
  }

  const AppConfig& config() const;
  const Context& context() const;

  // Events to pages: to every listener of `event` (emit), or to the listeners registered for
  // the target `label` or for "Any" (emit_to). Fails for an invalid event name, once the loop
  // is gone, or when a page could not be reached. The payload reaches the page with its members
  // in its own order (a nlohmann::json converts implicitly, sorted).
  Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  Result<void> emit_to(std::string_view label, std::string_view event,
                       const nlohmann::ordered_json& payload) const;

  // Menus: installs `menu` as the application menu of every window that has not removed it
  // (the installed one: app_menu(app) in menu.h).
  Result<void> set_menu(const Menu& menu) const;
  // The one handler of menu-bar, tray and accelerator choices (replaces an earlier one).
  void on_menu_event(MenuEventHandler handler) const;

  // Whether the desktop shows tray icons now (Runtime::tray_host_available).
  bool tray_host_available() const;

  Runtime& runtime() const;
  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_any(std::type_index type) const;

  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace corvane::framework
