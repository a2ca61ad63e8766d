#pragma once
// Windows with one web view each, named by a label. The builder collects options and handlers
// and build() creates the window on the main thread; it may be called from any thread (it
// waits for the main thread). A WebviewWindow handle may be used from any thread: every
// operation runs on the main thread, in the order issued, and a call from another thread waits
// for it. Operations on a window that was closed fail with "window {label} is closed".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/error.h"
#include "corvane/framework/app.h"
#include "corvane/framework/types.h"
#include "corvane/framework/window_options.h"

namespace corvane::framework {

class Menu;
namespace detail {
class WindowCore;
}

class WebviewWindow;

using PageLoadHandler =
    std::function<void(const WebviewWindow&, const std::string& url, PageLoadEvent event)>;
using PermissionHandler =
    std::function<PermissionDecision(const WebviewWindow&, PermissionKind kind)>;
using TitleHandler = std::function<void(const WebviewWindow&, const std::string& title)>;
using WindowEventHandler = std::function<void(const WebviewWindow&, WindowEvent&)>;
// Receives the outcome of eval_with_result on the main thread.
using EvalCallback = std::function<void(Result<nlohmann::json>)>;

class WebviewWindow {
 public:
  explicit WebviewWindow(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {}

  const std::string& label() const;
  App app() const;

  // Window.
  Result<std::string> url() const;
  Result<std::string> title() const;
  Result<void> set_title(std::string title) const;
  Result<bool> is_visible() const;
  Result<bool> is_focused() const;
  Result<bool> is_minimized() const;
  Result<void> show() const;
  Result<void> hide() const;
  Result<void> unminimize() const;
  Result<void> set_focus() const;
  // As the close button: the close-request handlers may prevent it.
  Result<void> close() const;
  Result<PhysicalSize> inner_size() const;
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalPosition> inner_position() const;
  Result<PhysicalPosition> outer_position() const;
  Result<void> set_size(Size size) const;
  Result<void> set_min_size(std::optional<Size> size) const;
  Result<void> set_position(Position position) const;
  Result<double> scale_factor() const;
  Result<std::optional<Monitor>> current_monitor() const;
  Result<std::optional<Monitor>> primary_monitor() const;
  Result<void> request_user_attention(std::optional<UserAttention> kind) const;
  // Takes the application menu off this window (it keeps none afterwards).
  Result<void> remove_menu() const;
  // Adds a window-event handler (close requests, destruction, focus).
  void on_window_event(WindowEventHandler handler) const;

  // Web view.
  Result<void> eval(std::string js) const;
  Result<void> eval_with_result(std::string js, EvalCallback callback) const;
  Result<void> navigate(std::string url) const;
  Result<void> reload() const;
  Result<void> set_zoom(double factor) const;

  // Events to this window's page: listeners for this label or "Any" receive it.
  Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) const;

  bool same_as(const WebviewWindow& other) const { return core_ == other.core_; }
  const std::shared_ptr<detail::WindowCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::WindowCore> core_;
};

// The answer to a page's request for a new window: deny it, or give the page a window built
// for it (from a builder with `opener` set).
namespace detail {
// The window's handle, for handlers that receive one.
WebviewWindow handle_of(WindowCore& core);
// A handler as the window's core calls it: with the core, handed on as its handle.
template <typename R, typename... Args>
std::function<R(WindowCore&, Args...)> with_handle(
    std::function<R(const WebviewWindow&, Args...)> handler) {
  if (!handler) return nullptr;
  return [h = std::move(handler)](WindowCore& core, Args... args) -> R {
    return h(handle_of(core), args...);
  };
}
}  // namespace detail

struct NewWindowResponse {
  std::optional<WebviewWindow> created;  // nullopt: deny
  static NewWindowResponse deny();
  static NewWindowResponse create(WebviewWindow window);
};

using NewWindowHandler = std::function<NewWindowResponse(
    const std::string& url, const NewWindowFeatures& features, const NewWindowOpener& opener)>;

class WebviewWindowBuilder {
 public:
  // `url`: an absolute URL, or a path ("index.html", "/update.html") on the embedded origin.
  WebviewWindowBuilder(const App& app, std::string label, std::string url);

  WebviewWindowBuilder& title(std::string title);
  WebviewWindowBuilder& inner_size(double width, double height);      // logical
  WebviewWindowBuilder& min_inner_size(double width, double height);  // logical
  WebviewWindowBuilder& position(double x, double y);                 // logical
  WebviewWindowBuilder& focused(bool focused);
  WebviewWindowBuilder& visible(bool visible);
  WebviewWindowBuilder& background_color(Rgba colour);
  // Forces the light or dark appearance (nullopt: the system's). GTK has no per-window theme:
  // there it is the whole process's, from this window's build on.
  WebviewWindowBuilder& theme(std::optional<Theme> theme);
  WebviewWindowBuilder& disable_drag_drop_handler();
  WebviewWindowBuilder& opener(NewWindowOpener opener);
  WebviewWindowBuilder& on_navigation(NavigationHandler handler);
  WebviewWindowBuilder& on_new_window(NewWindowHandler handler);
  WebviewWindowBuilder& on_page_load(PageLoadHandler handler);
  WebviewWindowBuilder& on_permission_request(PermissionHandler handler);
  WebviewWindowBuilder& on_document_title_changed(TitleHandler handler);

  // Fails when the label is empty or taken, the URL is not absolute, the loop is not running,
  // or the backend cannot create the window.
  Result<WebviewWindow> build();

  using Options = WindowOptions;

 private:
  App app_;
  Options o_;
};

// The window labelled `label`, while it is open, and every open window.
std::optional<WebviewWindow> get_webview_window(const App& app, std::string_view label);
std::vector<WebviewWindow> webview_windows(const App& app);

}  // namespace corvane::framework
