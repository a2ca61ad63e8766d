/*
 * Gives callers copyable window handles over a shared WindowCore, and a builder that makes new
 * windows. The builder gathers its options in o_ and passes them to the app core in build(), which
 * wraps the resulting core in a handle. Calls that need the native window go through on_native to
 * the core's with_native, and their failures come back as a Result. State such as the label, the
 * event handlers and the removed-menu flag lives in the core, so copies of a handle share it.
 */
#include "corvane/framework/webview_window.h"

#include "corvane/framework/app_core.h"
#include "corvane/framework/event_registry.h"
#include "corvane/framework/script_result.h"
#include "corvane/framework/window_core.h"

namespace corvane::framework {

// The core must already be owned by a shared_ptr, otherwise shared_from_this throws. The handle
// then shares that ownership.
WebviewWindow detail::handle_of(WindowCore& core) { return WebviewWindow(core.shared_from_this()); }

// ---- NewWindowResponse ----

NewWindowResponse NewWindowResponse::deny() { return {}; }

// The presence of `created` is what tells this answer from deny(), which leaves it empty; the
// adapter in on_new_window tests just that.
NewWindowResponse NewWindowResponse::create(WebviewWindow window) {
  NewWindowResponse r;
  r.created = std::move(window);
  return r;
}

// ---- WebviewWindowBuilder ----

WebviewWindowBuilder::WebviewWindowBuilder(const App& app, std::string label, std::string url)
    : app_(app) {
  // The constructor and the setters below only record options; no window exists until build() is
  // called.
  o_.label = std::move(label);
  o_.url = std::move(url);
}

WebviewWindowBuilder& WebviewWindowBuilder::title(std::string title) {
  o_.title = std::move(title);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::inner_size(double width, double height) {
  // Sizes and positions given to the builder are logical, whereas the window's getters return
  // physical ones, so the two must not be compared without the scale factor.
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
  // An empty handler has to be stored as null. Wrapped in the lambda below it would look like a
  // set handler and throw std::bad_function_call when invoked.
  if (!handler) {
    o_.on_new_window = nullptr;
    return *this;
  }
  // Adapts the public handler, which answers with a window handle, to the stored form, which
  // answers with a label. The label is copied into the result, so it outlives the response and its
  // handle; nullopt stands for a denied window.
  o_.on_new_window = [h = std::move(handler)](
                         const std::string& url, const NewWindowFeatures& features,
                         const NewWindowOpener& opener) -> std::optional<std::string> {
    NewWindowResponse response = h(url, features, opener);
    if (!response.created) return std::nullopt;
    return response.created->label();
  };
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_page_load(PageLoadHandler handler) {
  // with_handle adapts a handler of the public type to the type the options store. The permission,
  // title and window event handlers take the same route.
  o_.on_page_load = detail::with_handle(std::move(handler));
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_permission_request(PermissionHandler handler) {
  o_.on_permission = detail::with_handle(std::move(handler));
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_document_title_changed(TitleHandler handler) {
  o_.on_title = detail::with_handle(std::move(handler));
  return *this;
}

Result<WebviewWindow> WebviewWindowBuilder::build() {
  // A failure to create the window is passed on with its error unchanged, and no handle is made
  // for it.
  auto core = app_.core()->create_window(o_);
  if (!core) return fail(core.error());
  return WebviewWindow(*core);
}

// ---- WebviewWindow ----

namespace {
using detail::WindowCore;

// Callers have to spell out T, because it cannot be deduced from a lambda that still has to be
// converted to std::function.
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
  // The title is captured by reference, so with_native must be done with the lambda before it
  // returns. If the work were ever queued beyond this call, the lambda would need its own copy;
  // the same goes for the other lambdas here that capture with [&].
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
  // The lambda holds its own reference to the core, which keeps the core alive while
  // request_close() runs. The native window itself is not used, but going through on_native makes
  // this call report failure the way the others do.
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
    // The scale is read in the same native call that applies the size, so the conversion uses the
    // window's scale at that moment. If it cannot be read, the size is left alone.
    auto scale = n.scale_factor();
    if (!scale) return fail(scale.error());
    return n.set_size(size.to_physical(*scale));
  });
}
Result<void> WebviewWindow::set_min_size(std::optional<Size> size) const {
  return on_native<void>(core_, [&](NativeWindow& n) -> Result<void> {
    // Removing the limit needs no conversion, so it is done before the scale is read and cannot
    // fail on that.
    if (!size) return n.set_min_size(std::nullopt);
    auto scale = n.scale_factor();
    if (!scale) return fail(scale.error());
    return n.set_min_size(size->to_physical(*scale));
  });
}
Result<void> WebviewWindow::set_position(Position position) const {
  return on_native<void>(core_, [&](NativeWindow& n) -> Result<void> {
    // As in set_size, the conversion needs the window's current scale, and without one the window
    // is not moved.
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
  // The primary monitor is asked of the app's runtime, not of the window. The app is fetched and
  // tested first, and the lambda keeps its own copy for the call; without an app the result is the
  // core's closed error.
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
    // The flag is set only after the native call has succeeded, so a failed removal does not leave
    // the core recording a menu as gone.
    if (r) core->menu_removed = true;
    return r;
  });
}
void WebviewWindow::on_window_event(WindowEventHandler handler) const {
  // The handler is registered with the shared core, not with this handle, so it does not depend on
  // this copy of the handle staying around.
  core_->add_event_handler(detail::with_handle(std::move(handler)));
}

Result<void> WebviewWindow::eval(std::string js) const {
  return on_native<void>(core_, [&](NativeWindow& n) { return n.eval(js); });
}
Result<void> WebviewWindow::eval_with_result(std::string js, EvalCallback callback) const {
  return on_native<void>(core_, [&](NativeWindow& n) {
    // The returned Result tells whether the script was handed over; the script's own outcome
    // reaches the callback through map_script_result. The callback is moved into the inner lambda,
    // which may outlive this call, so the outer lambda must run no more than once. An empty
    // callback is allowed and drops the outcome.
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
  // Events go through the app with this window's label as the target, not through on_native, so
  // the app has to be tested here.
  auto app = core_->app();
  if (!app) return fail(core_->closed_text());
  return app->emit(std::string_view(core_->label), event, payload);
}

std::optional<WebviewWindow> get_webview_window(const App& app, std::string_view label) {
  // An unknown label gives nullopt, so a handle is made only for a window the app core has found.
  if (auto w = app.core()->window(label)) return WebviewWindow(w);
  return std::nullopt;
}

std::vector<WebviewWindow> webview_windows(const App& app) {
  // The list is a snapshot: windows created later are not added to it, and its handles share the
  // cores with the app's own list.
  std::vector<WebviewWindow> out;
  for (auto& w : app.core()->windows()) out.emplace_back(w);
  return out;
}

}  // namespace corvane::framework
