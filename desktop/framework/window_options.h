#pragma once
// What a window is built from: its settings, and its handlers in the form the window's core
// calls them (with the core itself; the public builder wraps the handlers that receive a
// WebviewWindow). Kept apart from webview_window.h so that the core need not know the handle.

#include <functional>
#include <optional>
#include <string>

#include "corvane/framework/types.h"
#include "corvane/framework/window_settings.h"

namespace corvane::framework {

namespace detail {
class WindowCore;
}

// A close request (close button, App::exit excluded): prevent_close keeps the window.
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };
  Kind kind = Kind::CloseRequested;
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

// Identifies the web view that asked for a new window, so the new one can be its popup.
struct NewWindowOpener {
  std::string webview_label;
};

using NavigationHandler = std::function<bool(const std::string& url)>;

namespace detail {
// Answers the label of the window it created for the request, or nullopt to deny it.
using CoreNewWindowHandler = std::function<std::optional<std::string>(
    const std::string& url, const NewWindowFeatures& features, const NewWindowOpener& opener)>;
using CorePageLoadHandler =
    std::function<void(WindowCore&, const std::string& url, PageLoadEvent event)>;
using CorePermissionHandler = std::function<PermissionDecision(WindowCore&, PermissionKind kind)>;
using CoreTitleHandler = std::function<void(WindowCore&, const std::string& title)>;
using CoreWindowEventHandler = std::function<void(WindowCore&, WindowEvent&)>;
}  // namespace detail

// What a WebviewWindowBuilder collects for the window it builds.
struct WindowOptions : WindowSettings {
  std::optional<NewWindowOpener> opener;
  NavigationHandler on_navigation;
  detail::CoreNewWindowHandler on_new_window;
  detail::CorePageLoadHandler on_page_load;
  detail::CorePermissionHandler on_permission;
  detail::CoreTitleHandler on_title;
};

}  // namespace corvane::framework
