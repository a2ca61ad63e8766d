#include "framework/gtk/gtk_window.h"

#include <cmath>
#include <cstring>

#include "framework/gtk/gtk_menu.h"
#include "framework/gtk/gtk_monitor.h"
#include "framework/gtk/key_translation.h"
#include "framework/gtk/page_bridge.h"
#include "framework/gtk/script_eval.h"

namespace corvane::framework::gtk {
namespace {

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return nullptr;
  }
  auto* copy = new std::vector<std::uint8_t>(image.pixels);
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4),
      [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
}

int logical(double physical, int scale) {
  return static_cast<int>(std::lround(physical / (scale > 0 ? scale : 1)));
}

// Schemes a frame can load: their navigations are judged once the main frame's response is
// known, which is the only point where WebKit tells a main-frame load from a subframe's.
bool loadable_scheme(const std::string& uri) {
  auto colon = uri.find(':');
  if (colon == std::string::npos) return true;
  std::string scheme = uri.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* s : {"http", "https", "corvane", "about", "data", "blob", "file"}) {
    if (scheme == s) return true;
  }
  return false;
}

std::string js_error_text(GError* error) {
  std::string text = error ? error->message : "script error";
  return text;
}

struct EvalJob {
  std::weak_ptr<GtkNativeWindow::Life> life;
  std::string js;
  std::function<void(ScriptResult)> callback;
  void answer(ScriptResult r) {
    auto l = life.lock();
    if (l && l->alive && callback) callback(std::move(r));
  }
};

ScriptResult statement_result(JSCValue* value, GError* error) {
  if (error) {
    // Functions and Promises have no transferable form: a statement script's value of that
    // kind reads as undefined.
    if (std::strstr(error->message, "Unsupported result type")) return ScriptResult::undefined();
    return ScriptResult::thrown(js_error_text(error));
  }
  if (!value || jsc_value_is_undefined(value)) return ScriptResult::undefined();
  char* text = jsc_value_to_json(value, 0);
  if (!text) return ScriptResult::undefined();
  auto j = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (j.is_discarded()) return ScriptResult::undefined();
  if (j.is_object() && j.size() == 1 && j.contains("__corvaneThrown") &&
      j.at("__corvaneThrown").is_string()) {
    return ScriptResult::thrown(j.at("__corvaneThrown").get<std::string>());
  }
  return ScriptResult::of(std::move(j));
}

void statement_done(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
  job->answer(statement_result(value, error));
  if (value) g_object_unref(value);
  g_clear_error(&error);
}

void expression_done(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (error && std::strstr(error->message, "SyntaxError")) {
    // Not an expression: nothing ran, so the statement form may run it once.
    g_clear_error(&error);
    auto l = job->life.lock();
    if (!l || !l->alive) return;
    std::string script = statement_eval_script(job->js);
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(source), script.c_str(), -1, nullptr,
                                        nullptr, nullptr, statement_done, job.release());
    return;
  }
  if (error) {
    job->answer(ScriptResult::thrown(js_error_text(error)));
  } else if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    job->answer(read_eval_report(text ? text : ""));
    g_free(text);
  } else {
    job->answer(ScriptResult::undefined());
  }
  if (value) g_object_unref(value);
  g_clear_error(&error);
}

std::optional<PermissionKind> permission_kind(WebKitPermissionRequest* request,
                                              std::vector<PermissionKind>& kinds) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_audio_device(media)) {
      kinds.push_back(PermissionKind::Microphone);
    }
    if (webkit_user_media_permission_is_for_video_device(media)) {
      kinds.push_back(PermissionKind::Camera);
    }
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    kinds.push_back(PermissionKind::Geolocation);
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    kinds.push_back(PermissionKind::Notifications);
  } else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    kinds.push_back(PermissionKind::ClipboardRead);
  }
  if (kinds.empty()) kinds.push_back(PermissionKind::Other);
  return kinds.front();
}

}  // namespace

Result<std::unique_ptr<GtkNativeWindow>> GtkNativeWindow::create(GtkRuntime& rt,
                                                                 const WindowSpec& spec,
                                                                 WindowHost* host) {
  std::unique_ptr<GtkNativeWindow> w(new GtkNativeWindow(rt, spec.label, host));
  w->life_->window = w.get();
  w->title_ = spec.title;

  w->content_ = webkit_user_content_manager_new();
  std::string bridge = bridge_script(spec.ipc_token);
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content_, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content_,
                                                                         kBridgeHandler, nullptr);

  // Popups get a web view of their own rather than one related to the opener: a related view
  // would share the opener's content manager, and with it the opener's bridge and token, so the
  // popup's calls would be judged as the opener's.
  w->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", rt.web_context(),
                                          "user-content-manager", w->content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (spec.background) {
    GdkRGBA c{spec.background->r / 255.0, spec.background->g / 255.0, spec.background->b / 255.0,
              spec.background->a / 255.0};
    webkit_web_view_set_background_color(w->view_, &c);
  }

  w->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(w->window_);
  gtk_window_set_title(w->window_, spec.title.c_str());
  if (spec.inner_size) {
    gtk_window_set_default_size(w->window_, static_cast<int>(std::lround(spec.inner_size->width)),
                                static_cast<int>(std::lround(spec.inner_size->height)));
  }
  if (spec.min_inner_size) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(std::lround(spec.min_inner_size->width));
    g.min_height = static_cast<int>(std::lround(spec.min_inner_size->height));
    gtk_window_set_geometry_hints(w->window_, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (spec.position) {
    gtk_window_move(w->window_, static_cast<int>(std::lround(spec.position->x)),
                    static_cast<int>(std::lround(spec.position->y)));
  }
  if (spec.icon) {
    if (GdkPixbuf* icon = pixbuf_of(*spec.icon)) {
      gtk_window_set_icon(w->window_, icon);
      g_object_unref(icon);
    }
  }
  gtk_window_set_focus_on_map(w->window_, spec.focused);
  w->box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(w->box_), GTK_WIDGET(w->view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->window_), w->box_);
  gtk_widget_show(GTK_WIDGET(w->view_));
  gtk_widget_show(w->box_);
  w->connect_signals();
  rt.add_window(w.get());
  if (spec.visible) {
    gtk_widget_show(GTK_WIDGET(w->window_));
    if (spec.focused) gtk_window_present(w->window_);
  }
  webkit_web_view_load_uri(w->view_, spec.url.c_str());
  return w;
}

GtkNativeWindow::~GtkNativeWindow() {
  destroy();
  if (window_) g_object_unref(window_);
  if (content_) g_object_unref(content_);
}

void GtkNativeWindow::connect_signals() {
  // The key handler sits on the toplevel, so it runs before the web view is offered the key.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active), this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     static_cast<GtkNativeWindow*>(self)->minimized_ =
                         (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), this);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_message), this);
}

Result<void> GtkNativeWindow::alive() const {
  if (!life_->alive) return fail("window " + label_ + " is closed");
  return {};
}

void GtkNativeWindow::destroy() {
  if (!life_->alive) return;
  life_->alive = false;
  rt_.remove_window(this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  menubar_ = nullptr;
}

// ---- signals ----

gboolean GtkNativeWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri ? uri : "";
    // A link of a scheme no frame can show (mailto:, the program's own ...) never reaches a
    // response, so it is judged here.
    if (loadable_scheme(url)) return FALSE;
    if (!self->host_->on_navigation(url)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!self->host_->on_navigation(uri ? uri : "")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* GtkNativeWindow::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                      gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri && *uri ? uri : "about:blank";
  // The core makes the window, which loads the URL itself (see create); the page's
  // window.open therefore answers null.
  (void)self->host_->on_new_window(url, NewWindowFeatures{});
  return nullptr;
}

void GtkNativeWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri ? uri : "";
  // Started is reported once the new document commits: a navigation refused before then
  // leaves the current page, and its listeners, in place.
  if (event == WEBKIT_LOAD_STARTED) {
    self->committed_ = false;
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    self->committed_ = true;
    self->host_->on_page_load(url, PageLoadEvent::Started);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    bool report = self->committed_;
    self->committed_ = false;
    if (report) self->host_->on_page_load(url, PageLoadEvent::Finished);
  }
}

gboolean GtkNativeWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  std::vector<PermissionKind> kinds;
  permission_kind(request, kinds);
  bool any_default = false;
  for (PermissionKind k : kinds) {
    switch (self->host_->on_permission_request(k)) {
      case PermissionDecision::Deny:
        webkit_permission_request_deny(request);
        return TRUE;
      case PermissionDecision::Default:
        any_default = true;
        break;
      case PermissionDecision::Allow:
        break;
    }
  }
  if (any_default) return FALSE;
  webkit_permission_request_allow(request);
  return TRUE;
}

void GtkNativeWindow::on_title(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  const char* title = webkit_web_view_get_title(self->view_);
  self->host_->on_title_changed(title ? title : "");
}

gboolean GtkNativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The core decides, and destroys the window when it closes.
  static_cast<GtkNativeWindow*>(data)->host_->on_close_requested();
  return TRUE;
}

void GtkNativeWindow::on_active(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  self->host_->on_focus_changed(gtk_window_is_active(self->window_));
}

gboolean GtkNativeWindow::on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  auto press = key_press_from_gdk(event->keyval, event->state);
  if (!press) return FALSE;
  return self->host_->on_key_press(*press) ? TRUE : FALSE;
}

gboolean GtkNativeWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  // The reply stays alive until the one answer; dropping it unanswered makes WebKit reject
  // the page's promise. Answers are built in the runtime's own script context, which outlives
  // every window (the message's context is WebKit's and may be gone by the time of a late
  // answer).
  struct Pending {
    WebKitScriptMessageReply* reply;
    ~Pending() { webkit_script_message_reply_unref(reply); }
  };
  auto pending = std::make_shared<Pending>(Pending{webkit_script_message_reply_ref(reply)});
  GtkRuntime* rt = &self->rt_;
  IpcReply answer = [pending, rt](IpcOutcome outcome) {
    std::string text =
        bridge_reply(outcome).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* v = jsc_value_new_from_json(rt->reply_context(), text.c_str());
    webkit_script_message_reply_return_value(pending->reply, v);
    g_object_unref(v);
  };
  Result<IpcRequest> request = fail("IPC message is not a string");
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    request = parse_bridge_message(text ? text : "");
    g_free(text);
  }
  if (!request) {
    answer({false, request.error().message});
    return TRUE;
  }
  self->host_->on_ipc(std::move(*request), std::move(answer));
  return TRUE;
}

// ---- NativeWindow ----

Result<void> GtkNativeWindow::eval(const std::string& js) {
  if (auto a = alive(); !a) return a;
  webkit_web_view_evaluate_javascript(view_, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  return {};
}

Result<void> GtkNativeWindow::eval_with_result(const std::string& js,
                                               std::function<void(ScriptResult)> callback) {
  if (auto a = alive(); !a) return a;
  auto* job = new EvalJob{life_, js, std::move(callback)};
  std::string body = expression_eval_body(js);
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, expression_done, job);
  return {};
}

Result<void> GtkNativeWindow::navigate(const std::string& url) {
  if (auto a = alive(); !a) return a;
  webkit_web_view_load_uri(view_, url.c_str());
  return {};
}

Result<void> GtkNativeWindow::reload() {
  if (auto a = alive(); !a) return a;
  webkit_web_view_reload(view_);
  return {};
}

Result<void> GtkNativeWindow::set_zoom(double factor) {
  if (auto a = alive(); !a) return a;
  if (!(factor > 0) || !std::isfinite(factor)) return fail("invalid zoom factor");
  webkit_web_view_set_zoom_level(view_, factor);
  return {};
}

Result<std::string> GtkNativeWindow::url() {
  if (auto a = alive(); !a) return fail(a.error());
  const char* uri = webkit_web_view_get_uri(view_);
  return std::string(uri ? uri : "");
}

Result<std::string> GtkNativeWindow::title() {
  if (auto a = alive(); !a) return fail(a.error());
  const char* t = gtk_window_get_title(window_);
  return std::string(t ? t : "");
}

Result<void> GtkNativeWindow::set_title(const std::string& title) {
  if (auto a = alive(); !a) return a;
  gtk_window_set_title(window_, title.c_str());
  return {};
}

Result<bool> GtkNativeWindow::is_visible() {
  if (auto a = alive(); !a) return fail(a.error());
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_)));
}

Result<bool> GtkNativeWindow::is_focused() {
  if (auto a = alive(); !a) return fail(a.error());
  return static_cast<bool>(gtk_window_is_active(window_));
}

Result<bool> GtkNativeWindow::is_minimized() {
  if (auto a = alive(); !a) return fail(a.error());
  return minimized_;
}

Result<void> GtkNativeWindow::show() {
  if (auto a = alive(); !a) return a;
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

Result<void> GtkNativeWindow::hide() {
  if (auto a = alive(); !a) return a;
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

Result<void> GtkNativeWindow::unminimize() {
  if (auto a = alive(); !a) return a;
  gtk_window_deiconify(window_);
  return {};
}

Result<void> GtkNativeWindow::minimize() {
  if (auto a = alive(); !a) return a;
  gtk_window_iconify(window_);
  return {};
}

Result<void> GtkNativeWindow::toggle_maximize() {
  if (auto a = alive(); !a) return a;
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
  return {};
}

Result<void> GtkNativeWindow::set_focus() {
  if (auto a = alive(); !a) return a;
  gtk_window_present(window_);
  return {};
}

Result<void> GtkNativeWindow::start_dragging() {
  if (auto a = alive(); !a) return a;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer to drag the window with");
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
  return {};
}

Result<PhysicalSize> GtkNativeWindow::inner_size() {
  if (auto a = alive(); !a) return fail(a.error());
  int w = 0;
  int h = 0;
  gtk_window_get_size(window_, &w, &h);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return PhysicalSize{static_cast<std::uint32_t>(w * s), static_cast<std::uint32_t>(h * s)};
}

Result<PhysicalSize> GtkNativeWindow::outer_size() {
  if (auto a = alive(); !a) return fail(a.error());
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gw) return inner_size();
  GdkRectangle r{};
  gdk_window_get_frame_extents(gw, &r);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return PhysicalSize{static_cast<std::uint32_t>(r.width * s),
                      static_cast<std::uint32_t>(r.height * s)};
}

Result<PhysicalPosition> GtkNativeWindow::inner_position() {
  if (auto a = alive(); !a) return fail(a.error());
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gw) return outer_position();
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gw, &x, &y);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return PhysicalPosition{x * s, y * s};
}

Result<PhysicalPosition> GtkNativeWindow::outer_position() {
  if (auto a = alive(); !a) return fail(a.error());
  int x = 0;
  int y = 0;
  gtk_window_get_position(window_, &x, &y);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return PhysicalPosition{x * s, y * s};
}

Result<void> GtkNativeWindow::set_size(PhysicalSize size) {
  if (auto a = alive(); !a) return a;
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  gtk_window_resize(window_, std::max(1, logical(size.width, s)),
                    std::max(1, logical(size.height, s)));
  return {};
}

Result<void> GtkNativeWindow::set_min_size(std::optional<PhysicalSize> size) {
  if (auto a = alive(); !a) return a;
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  GdkGeometry g{};
  if (size) {
    g.min_width = logical(size->width, s);
    g.min_height = logical(size->height, s);
  }
  gtk_window_set_geometry_hints(window_, nullptr, &g, size ? GDK_HINT_MIN_SIZE : GdkWindowHints(0));
  return {};
}

Result<void> GtkNativeWindow::set_position(PhysicalPosition position) {
  if (auto a = alive(); !a) return a;
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  gtk_window_move(window_, logical(position.x, s), logical(position.y, s));
  return {};
}

Result<double> GtkNativeWindow::scale_factor() {
  if (auto a = alive(); !a) return fail(a.error());
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
}

Result<std::optional<Monitor>> GtkNativeWindow::current_monitor() {
  if (auto a = alive(); !a) return fail(a.error());
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw)
                     : gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_info(m));
}

Result<void> GtkNativeWindow::request_user_attention(std::optional<UserAttention> kind) {
  if (auto a = alive(); !a) return a;
  gtk_window_set_urgency_hint(window_, kind.has_value());
  return {};
}

Result<void> GtkNativeWindow::set_menu(const std::optional<Menu>& menu) {
  if (auto a = alive(); !a) return a;
  menu_ = menu;
  redraw_menu();
  return {};
}

void GtkNativeWindow::redraw_menu() {
  if (!life_->alive) return;
  if (!menu_) {
    if (menubar_) gtk_widget_destroy(menubar_);
    menubar_ = nullptr;
    return;
  }
  if (!menubar_) {
    menubar_ = gtk_menu_bar_new();
    gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
  }
  GtkRuntime* rt = &rt_;
  fill_menu_shell(GTK_MENU_SHELL(menubar_), snapshot_menu(*menu_), [rt](const std::string& id) {
    if (rt->host()) rt->host()->on_menu_click(id);
  });
  gtk_widget_show(menubar_);
}

Result<void> GtkNativeWindow::edit_command(StandardItem item) {
  if (auto a = alive(); !a) return a;
  const char* command = nullptr;
  switch (item) {
    case StandardItem::Undo:
      command = "Undo";
      break;
    case StandardItem::Redo:
      command = "Redo";
      break;
    case StandardItem::Cut:
      command = WEBKIT_EDITING_COMMAND_CUT;
      break;
    case StandardItem::Copy:
      command = WEBKIT_EDITING_COMMAND_COPY;
      break;
    case StandardItem::Paste:
      command = WEBKIT_EDITING_COMMAND_PASTE;
      break;
    case StandardItem::SelectAll:
      command = WEBKIT_EDITING_COMMAND_SELECT_ALL;
      break;
    default:
      return fail("not an editing command");
  }
  webkit_web_view_execute_editing_command(view_, command);
  return {};
}

Result<void> GtkNativeWindow::deliver_event(const EventDelivery& delivery) {
  if (auto a = alive(); !a) return a;
  std::string script = event_delivery_script(delivery);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  return {};
}

}  // namespace corvane::framework::gtk
