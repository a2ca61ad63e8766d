#include "corvane/framework/webview_window.h"

#include "corvane/framework/app_core.h"
#include "corvane/framework/script_result.h"
#include "corvane/framework/window_core.h"

namespace corvane::framework {

// ---- WindowCore ----

namespace detail {

WindowCore::WindowCore(std::weak_ptr<AppCore> app, WebviewWindowBuilder::Options options,
                       std::string tok)
    : label(options.label),
      token(std::move(tok)),
      options(std::move(options)),
      app_(std::move(app)) {}

Result<void> WindowCore::run_on_main(AppCore& core, std::function<void()> fn) {
  return core.run_sync(std::move(fn));
}

void WindowCore::add_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(handler));
}

void WindowCore::raise(WindowEvent& event) {
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard lock(mu_);
    handlers = handlers_;
  }
  auto self = handle();
  for (auto& h : handlers) h(self, event);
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
  NewWindowResponse response = options.on_new_window(url, features, NewWindowOpener{label});
  if (!response.created) return std::nullopt;
  return response.created->label();
}

void WindowCore::on_page_load(const std::string& url, PageLoadEvent event) {
  auto core = app();
  if (!core) return;
  // A new document has none of the old one's event handlers.
  if (event == PageLoadEvent::Started) core->events().drop_webview(label);
  auto self = handle();
  if (core->page_load_hook) core->page_load_hook(self, url, event);
  if (options.on_page_load) options.on_page_load(self, url, event);
}

PermissionDecision WindowCore::on_permission_request(PermissionKind kind) {
  if (!options.on_permission || !native) return PermissionDecision::Default;
  return options.on_permission(handle(), kind);
}

void WindowCore::on_title_changed(const std::string& title) {
  if (options.on_title) options.on_title(handle(), title);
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

}  // namespace detail

// ---- NewWindowResponse ----

NewWindowResponse NewWindowResponse::deny() { return {}; }

NewWindowResponse NewWindowResponse::create(WebviewWindow window) {
  NewWindowResponse r;
  r.created = std::move(window);
  return r;
}

// ---- WebviewWindowBuilder ----

WebviewWindowBuilder::WebviewWindowBuilder(const App& app, std::string label, std::string url)
    : app_(app) {
  o_.label = std::move(label);
  o_.url = std::move(url);
}

WebviewWindowBuilder& WebviewWindowBuilder::title(std::string title) {
  o_.title = std::move(title);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::inner_size(double width, double height) {
  o_.inner_size = LogicalSize{width, height};
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::min_inner_size(double width, double height) {
  o_.min_inner_size = LogicalSize{width, height};
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::position(double x, double y) {
  o_.position = LogicalPosition{x, y};
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::focused(bool focused) {
  o_.focused = focused;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::visible(bool visible) {
  o_.visible = visible;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::background_color(Rgba colour) {
  o_.background = colour;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::theme(std::optional<Theme> theme) {
  o_.theme = theme;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::disable_drag_drop_handler() {
  o_.drag_drop_handler = false;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::opener(NewWindowOpener opener) {
  o_.opener = std::move(opener);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_navigation(NavigationHandler handler) {
  o_.on_navigation = std::move(handler);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_new_window(NewWindowHandler handler) {
  o_.on_new_window = std::move(handler);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_page_load(PageLoadHandler handler) {
  o_.on_page_load = std::move(handler);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_permission_request(PermissionHandler handler) {
  o_.on_permission = std::move(handler);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_document_title_changed(TitleHandler handler) {
  o_.on_title = std::move(handler);
  return *this;
}

Result<WebviewWindow> WebviewWindowBuilder::build() {
  auto core = app_.core()->create_window(o_);
  if (!core) return fail(core.error());
  return WebviewWindow(*core);
}

// ---- WebviewWindow ----

namespace {
using detail::WindowCore;

template <typename T>
Result<T> on_native(const std::shared_ptr<WindowCore>& core,
                    const std::function<Result<T>(NativeWindow&)>& fn) {
  return core->with_native<T>(fn);
}
}  // namespace

const std::string& WebviewWindow::label() const { return core_->label; }

App WebviewWindow::app() const {
  auto core = core_->app();
  return App(core);
}

Result<std::string> WebviewWindow::url() const {
  return on_native<std::string>(core_, [](NativeWindow& n) { return n.url(); });
}
Result<std::string> WebviewWindow::title() const {
  return on_native<std::string>(core_, [](NativeWindow& n) { return n.title(); });
}
Result<void> WebviewWindow::set_title(std::string title) const {
  return on_native<void>(core_, [&](NativeWindow& n) { return n.set_title(title); });
}
Result<bool> WebviewWindow::is_visible() const {
  return on_native<bool>(core_, [](NativeWindow& n) { return n.is_visible(); });
}
Result<bool> WebviewWindow::is_focused() const {
  return on_native<bool>(core_, [](NativeWindow& n) { return n.is_focused(); });
}
Result<bool> WebviewWindow::is_minimized() const {
  return on_native<bool>(core_, [](NativeWindow& n) { return n.is_minimized(); });
}
Result<void> WebviewWindow::show() const {
  return on_native<void>(core_, [](NativeWindow& n) { return n.show(); });
}
Result<void> WebviewWindow::hide() const {
  return on_native<void>(core_, [](NativeWindow& n) { return n.hide(); });
}
Result<void> WebviewWindow::unminimize() const {
  return on_native<void>(core_, [](NativeWindow& n) { return n.unminimize(); });
}
Result<void> WebviewWindow::set_focus() const {
  return on_native<void>(core_, [](NativeWindow& n) { return n.set_focus(); });
}
Result<void> WebviewWindow::close() const {
  auto core = core_;
  return on_native<void>(core_, [core](NativeWindow&) -> Result<void> {
    core->request_close();
    return {};
  });
}
Result<PhysicalSize> WebviewWindow::inner_size() const {
  return on_native<PhysicalSize>(core_, [](NativeWindow& n) { return n.inner_size(); });
}
Result<PhysicalSize> WebviewWindow::outer_size() const {
  return on_native<PhysicalSize>(core_, [](NativeWindow& n) { return n.outer_size(); });
}
Result<PhysicalPosition> WebviewWindow::inner_position() const {
  return on_native<PhysicalPosition>(core_, [](NativeWindow& n) { return n.inner_position(); });
}
Result<PhysicalPosition> WebviewWindow::outer_position() const {
  return on_native<PhysicalPosition>(core_, [](NativeWindow& n) { return n.outer_position(); });
}
Result<void> WebviewWindow::set_size(Size size) const {
  return on_native<void>(core_, [&](NativeWindow& n) -> Result<void> {
    auto scale = n.scale_factor();
    if (!scale) return fail(scale.error());
    return n.set_size(size.to_physical(*scale));
  });
}
Result<void> WebviewWindow::set_min_size(std::optional<Size> size) const {
  return on_native<void>(core_, [&](NativeWindow& n) -> Result<void> {
    if (!size) return n.set_min_size(std::nullopt);
    auto scale = n.scale_factor();
    if (!scale) return fail(scale.error());
    return n.set_min_size(size->to_physical(*scale));
  });
}
Result<void> WebviewWindow::set_position(Position position) const {
  return on_native<void>(core_, [&](NativeWindow& n) -> Result<void> {
    auto scale = n.scale_factor();
    if (!scale) return fail(scale.error());
    return n.set_position(position.to_physical(*scale));
  });
}
Result<double> WebviewWindow::scale_factor() const {
  return on_native<double>(core_, [](NativeWindow& n) { return n.scale_factor(); });
}
Result<std::optional<Monitor>> WebviewWindow::current_monitor() const {
  return on_native<std::optional<Monitor>>(core_,
                                           [](NativeWindow& n) { return n.current_monitor(); });
}
Result<std::optional<Monitor>> WebviewWindow::primary_monitor() const {
  auto app = core_->app();
  if (!app) return fail(core_->closed_text());
  return on_native<std::optional<Monitor>>(core_,
                                           [app](NativeWindow&) -> Result<std::optional<Monitor>> {
                                             return app->runtime().primary_monitor();
                                           });
}
Result<void> WebviewWindow::request_user_attention(std::optional<UserAttention> kind) const {
  return on_native<void>(core_, [&](NativeWindow& n) { return n.request_user_attention(kind); });
}
Result<void> WebviewWindow::remove_menu() const {
  auto core = core_;
  return on_native<void>(core_, [core](NativeWindow& n) -> Result<void> {
    auto r = n.set_menu(nullptr);
    if (r) core->menu_removed = true;
    return r;
  });
}
void WebviewWindow::on_window_event(WindowEventHandler handler) const {
  core_->add_event_handler(std::move(handler));
}

Result<void> WebviewWindow::eval(std::string js) const {
  return on_native<void>(core_, [&](NativeWindow& n) { return n.eval(js); });
}
Result<void> WebviewWindow::eval_with_result(std::string js, EvalCallback callback) const {
  return on_native<void>(core_, [&](NativeWindow& n) {
    return n.eval_with_result(js, [cb = std::move(callback)](ScriptResult r) {
      if (cb) cb(map_script_result(r));
    });
  });
}
Result<void> WebviewWindow::navigate(std::string url) const {
  return on_native<void>(core_, [&](NativeWindow& n) { return n.navigate(url); });
}
Result<void> WebviewWindow::reload() const {
  return on_native<void>(core_, [](NativeWindow& n) { return n.reload(); });
}
Result<void> WebviewWindow::set_zoom(double factor) const {
  return on_native<void>(core_, [&](NativeWindow& n) { return n.set_zoom(factor); });
}
Result<void> WebviewWindow::emit(std::string_view event,
                                 const nlohmann::ordered_json& payload) const {
  auto app = core_->app();
  if (!app) return fail(core_->closed_text());
  return app->emit(std::string_view(core_->label), event, payload);
}

}  // namespace corvane::framework
