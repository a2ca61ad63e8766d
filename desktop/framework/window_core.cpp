/*
 * Passes what the native side reports about one window to its handlers and the app, and takes the
 * window through closing. A close request goes to the event handlers first and reaches destroy()
 * only if none prevented it. The app is held weakly, so callbacks that need it lock it first, and
 * a page's call is answered with a failure once it is gone.
 */
#include "corvane/framework/window_core.h"

#include "corvane/framework/app_core.h"
#include "corvane/framework/event_registry.h"

namespace corvane::framework::detail {

// label is declared before options, so it is copied from the parameter before that is moved from;
// the member order in the class matters.
WindowCore::WindowCore(std::weak_ptr<AppCore> app, WindowOptions options, std::string tok)
    : label(options.label),
      token(std::move(tok)),
      options(std::move(options)),
      app_(std::move(app)) {}

Result<void> WindowCore::run_on_main(AppCore& core, std::function<void()> fn) {
  return core.run_sync(std::move(fn));
}

void WindowCore::add_event_handler(CoreWindowEventHandler handler) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(handler));
}

void WindowCore::raise(WindowEvent& event) {
  // Handlers run from a copy with the lock released, so one of them can add another without
  // deadlock; the newcomer first sees the next event.
  std::vector<CoreWindowEventHandler> handlers;
  {
    std::lock_guard lock(mu_);
    handlers = handlers_;
  }
  for (auto& h : handlers) h(*this, event);
}

void WindowCore::request_close() {
  if (!native) return;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  raise(event);
  if (!event.close_prevented()) destroy();
}

void WindowCore::destroy() {
  if (!native) return;
  // Keeps this object alive while handlers and the app let go of it. native is cleared before
  // Destroyed is raised, so a handler that asks to close again finds it null and returns.
  auto keep = shared_from_this();
  native->destroy();
  native.reset();
  WindowEvent event;
  event.kind = WindowEvent::Kind::Destroyed;
  raise(event);
  if (auto core = app()) core->window_destroyed(label);
}

bool WindowCore::on_navigation(const std::string& url) {
  return options.on_navigation ? options.on_navigation(url) : true;
}

std::optional<std::string> WindowCore::on_new_window(const std::string& url,
                                                     const NewWindowFeatures& features) {
  if (!options.on_new_window) return std::nullopt;
  return options.on_new_window(url, features, NewWindowOpener{label});
}

void WindowCore::on_page_load(const std::string& url, PageLoadEvent event) {
  auto core = app();
  if (!core) return;
  // A new document has none of the old one's event handlers.
  if (event == PageLoadEvent::Started) core->events().drop_webview(label);
  if (core->page_load_hook) core->page_load_hook(*this, url, event);
  if (options.on_page_load) options.on_page_load(*this, url, event);
}

PermissionDecision WindowCore::on_permission_request(PermissionKind kind) {
  if (!options.on_permission || !native) return PermissionDecision::Default;
  return options.on_permission(*this, kind);
}

void WindowCore::on_title_changed(const std::string& title) {
  if (options.on_title) options.on_title(*this, title);
}

void WindowCore::on_close_requested() { request_close(); }

void WindowCore::on_focus_changed(bool focused) {
  WindowEvent event;
  event.kind = focused ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused;
  raise(event);
}

bool WindowCore::on_key_press(const KeyPress& press) {
  auto core = app();
  return core && core->handle_accelerator(press);
}

void WindowCore::on_ipc(IpcRequest request, IpcReply reply) {
  auto core = app();
  if (!core) {
    reply({false, "the app is gone"});
    return;
  }
  route_ipc(*core, *this, std::move(request), std::move(reply));
}

}  // namespace corvane::framework::detail
