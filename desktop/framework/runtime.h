#pragma once
// The backend seam. A Runtime is the event loop and the native side of windows, web views,
// menus, tray, dialogs and the platform services; the framework's core (App and friends) holds
// all behaviour that does not depend on it: IPC admission and routing, events to pages, the
// menu model, accelerators, run events, managed state. `gtk/` implements this for the real
// program, `headless/` as records for tests. The backend is chosen when the AppBuilder is made.
//
// Threading: run() is called once; post() may be called from any thread. Every other method,
// and every method of NativeWindow and NativeTray, is called on the main thread only. The hosts
// (implemented by the core) are likewise called by the backend on the main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/error.h"
#include "corvane/common/png_image.h"
#include "corvane/framework/script_result.h"
#include "corvane/framework/types.h"
#include "corvane/framework/window_settings.h"

namespace corvane::framework {

struct Context;
namespace detail {
struct MenuNode;
}
// A menu as the backend sees it: the root of the menu model (menu_model.h) that a `Menu` handle
// holds; null for no menu.
using MenuModel = std::shared_ptr<detail::MenuNode>;

// What a window is created with. `url` is absolute. `ipc_token` is the web view's own token:
// the page bridge sends it with every call, and calls without it are refused.
struct WindowSpec : WindowSettings {
  std::optional<std::string> opener_label;  // the web view whose popup this is
  std::string ipc_token;
  std::optional<RgbaImage> icon;
};

// A call as the page bridge delivered it, before any check. `frame_url` and `top_frame` come
// from the web view's own knowledge of the sending frame, never from the page's message; the
// token is the one the bridge script carried (only the top frame's bridge is given it).
struct IpcRequest {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::optional<std::string> bytes;
  std::string frame_url;  // the calling frame's URL
  bool top_frame = true;
  std::string token;
  // Members of `args` whose key repeats in its object (JSON pointers into `args`).
  std::vector<std::string> repeated_keys;
};

// The page must receive the answer exactly once; the core guarantees it calls this once.
using IpcReply = std::function<void(IpcOutcome)>;

// An event for one listener of a page: the bridge calls the page's callback `handler` with
// {event, id, payload}.
struct EventDelivery {
  std::string event;
  std::uint64_t listener_id = 0;
  std::uint64_t handler = 0;
  nlohmann::ordered_json payload;
};

// Implemented by the core for each window.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // True lets the navigation happen.
  virtual bool on_navigation(const std::string& url) = 0;
  // The created window's label when the page gets a new window, nullopt to deny.
  virtual std::optional<std::string> on_new_window(const std::string& url,
                                                   const NewWindowFeatures& features) = 0;
  virtual void on_page_load(const std::string& url, PageLoadEvent event) = 0;
  virtual PermissionDecision on_permission_request(PermissionKind kind) = 0;
  virtual void on_title_changed(const std::string& title) = 0;
  // The close button: the core decides, and calls NativeWindow::destroy when it closes.
  virtual void on_close_requested() = 0;
  virtual void on_focus_changed(bool focused) = 0;
  // True when an accelerator consumed the key (the page must not see it).
  virtual bool on_key_press(const KeyPress& press) = 0;
  virtual void on_ipc(IpcRequest request, IpcReply reply) = 0;
};

// Implemented by the core once per App.
class AppHost {
 public:
  virtual ~AppHost() = default;
  virtual void on_menu_click(const std::string& id) = 0;
  virtual void on_open_urls(const std::vector<std::string>& urls) = 0;
  // The session or a signal asks the program to quit.
  // `reason` names the request ("signal SIGTERM").
  virtual void on_quit_requested(const std::string& reason) = 0;
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual Result<void> eval(const std::string& js) = 0;
  // The callback runs later on the main thread (or never, if the window goes away first).
  virtual Result<void> eval_with_result(const std::string& js,
                                        std::function<void(ScriptResult)> callback) = 0;
  virtual Result<void> navigate(const std::string& url) = 0;
  virtual Result<void> reload() = 0;
  virtual Result<void> set_zoom(double factor) = 0;
  virtual Result<std::string> url() = 0;
  virtual Result<std::string> title() = 0;
  virtual Result<void> set_title(const std::string& title) = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> toggle_maximize() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> start_dragging() = 0;
  // Ends the window without asking anyone.
  virtual void destroy() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalPosition> inner_position() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<void> set_size(PhysicalSize size) = 0;
  virtual Result<void> set_min_size(std::optional<PhysicalSize> size) = 0;
  virtual Result<void> set_position(PhysicalPosition position) = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<void> request_user_attention(std::optional<UserAttention> kind) = 0;
  // Shows `menu` as this window's menu bar, or none.
  virtual Result<void> set_menu(const MenuModel& menu) = 0;
  // Undo, cut, copy ... in the web view.
  virtual Result<void> edit_command(StandardItem item) = 0;
  virtual Result<void> deliver_event(const EventDelivery& delivery) = 0;
};

struct TraySpec {
  std::string id;
  std::optional<RgbaImage> icon;
  std::optional<std::string> tooltip;
  MenuModel menu;
};

class NativeTray {
 public:
  virtual ~NativeTray() = default;
  virtual Result<void> set_tooltip(const std::optional<std::string>& tooltip) = 0;
  virtual Result<void> set_title(const std::optional<std::string>& title) = 0;
  virtual Result<void> set_icon(const std::optional<RgbaImage>& icon) = 0;
  virtual Result<void> set_menu(const MenuModel& menu) = 0;
  // The picture file the host reads the icon from, where the backend keeps one.
  virtual std::optional<std::filesystem::path> icon_file() const { return std::nullopt; }
  // Chooses the shown menu item `id` as a click on it would (submenus searched too).
  virtual Result<void> activate_item(const std::string& id) {
    return fail("menu item " + id + " cannot be chosen here");
  }
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Called once by AppBuilder::build before anything else; the host outlives the loop.
  virtual void attach(AppHost* host, const Context* context) = 0;
  // Runs the loop: calls `on_ready` on the main thread first, then serves posted tasks until
  // quit(). Returns after the loop has ended; tasks still queued then are dropped unrun.
  virtual void run(std::function<void()> on_ready) = 0;
  // Queues a task for the main thread; false once the loop has ended (the task is dropped).
  virtual bool post(std::function<void()> task) = 0;
  virtual bool is_main_thread() const = 0;
  // Ends the loop after the running task.
  virtual void quit() = 0;

  // Creates the window and starts loading spec.url. The host is not called before this
  // returns (page-load and other callbacks come from later loop turns); it outlives the window.
  virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec,
                                                              WindowHost* host) = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;

  // The app emitted `event` (to `target`, or to every window), before delivery to listeners.
  // Backends may record it; the default ignores it.
  virtual void on_emit(const std::optional<std::string>& target, const std::string& event,
                       const nlohmann::ordered_json& payload) {
    (void)target, (void)event, (void)payload;
  }

  // A menu's entries changed: redraw every installed menu.
  virtual void menus_changed() = 0;
  virtual Result<std::unique_ptr<NativeTray>> create_tray(const TraySpec& spec) = 0;
  // Whether the desktop shows tray icons now (a status-notifier host is there), so that a
  // window closed to the tray can be found again. Asked when needed; may block briefly.
  virtual bool tray_host_available() { return true; }

  virtual void show_message(const MessageDialog& dialog, MessageCallback callback) = 0;
  virtual void pick_files(const FileDialog& dialog, FileCallback callback) = 0;
  // The file dialog that is open now (the latest), and answering it as its user would: the
  // picked paths, or nullopt for a cancel. For test launches' harness.
  virtual std::optional<FileDialog> open_file_dialog() const { return std::nullopt; }
  virtual Result<void> answer_open_file_dialog(
      std::optional<std::vector<std::filesystem::path>> paths) {
    (void)paths;
    return fail("no file dialog is open");
  }
  virtual void show_about(const AboutMetadata& about) = 0;
  virtual Result<void> notify(const std::string& title, const std::string& body) = 0;

  virtual Result<bool> autostart_enabled() = 0;
  virtual Result<void> set_autostart(bool enabled, const std::vector<std::string>& args) = 0;

  // This process's arguments (without the program) and working directory.
  virtual SecondLaunch launch() const = 0;
  // Starts the program again (called after the loop ended).
  virtual Result<void> relaunch() = 0;
};

}  // namespace corvane::framework
