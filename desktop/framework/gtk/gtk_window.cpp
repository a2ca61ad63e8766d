/*
 * Drives one GTK toplevel whose vertical box holds a WebKit web view and, above it, an optional
 * menu bar. create() builds the widgets, connects the signals and registers the window with its
 * parent before it shows anything or loads the page. Operations on the window first ask alive()
 * and fail once it is closed. Sizes and positions pass through them in physical pixels while GTK
 * counts logical ones, so they are converted with the widget's scale factor. destroy() does its
 * work once, and the destructor goes through it before dropping its own references.
 */
#include "corvane/framework/gtk/gtk_window.h"

#include <cmath>
#include <string>
#include <string_view>

#include "corvane/framework/gtk/gl_renderer.h"
#include "corvane/framework/gtk/gtk_menu.h"
#include "corvane/framework/gtk/gtk_monitor.h"
#include "corvane/framework/gtk/page_bridge.h"
#include "corvane/framework/gtk/pixbuf.h"

namespace corvane::framework::gtk {
namespace {

// Rounds to the nearest whole unit, halves away from zero: 1001 pixels at scale 2 are 500.5 and
// give 501. A scale of zero or less counts as 1, which avoids a division by zero.
int logical(double physical, int scale) {
  return static_cast<int>(std::lround(physical / (scale > 0 ? scale : 1)));
}

// GTK3 keeps its settings per screen, not per window, so a forced appearance holds for every
// window of the process. WebKit answers prefers-color-scheme from the same settings: dark when
// the dark variant is preferred or the theme's name ends in "-dark" (a GTK_THEME of the
// environment ending in ":dark" still wins over a forced light).
void apply_theme(Theme theme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", theme == Theme::Dark, nullptr);
  // For dark the flag above is enough; for light a theme that is dark by name has to be replaced
  // as well.
  if (theme != Theme::Light) return;
  gchar* raw = nullptr;
  g_object_get(settings, "gtk-theme-name", &raw, nullptr);
  std::string name = raw ? raw : "";
  // g_object_get handed out a copy of the string, which is ours to free once name holds the text.
  g_free(raw);
  for (std::string_view suffix : {"-dark", ":dark"}) {
    // "Adwaita-dark" has 12 characters and loses 5, leaving "Adwaita". The size test spares a name
    // that is nothing but the suffix, which would otherwise become empty.
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      name.resize(name.size() - suffix.size());
      g_object_set(settings, "gtk-theme-name", name.c_str(), nullptr);
      return;
    }
  }
}

}  // namespace

Result<std::unique_ptr<GtkNativeWindow>> GtkNativeWindow::create(NativeParent& rt,
                                                                 const WindowSpec& spec,
                                                                 WindowHost* host) {
  std::unique_ptr<GtkNativeWindow> w(new GtkNativeWindow(rt, spec.label, host));
  // Set before any signal is connected. The window lives on the heap, so this address stays right
  // when the unique_ptr is moved to the caller.
  w->life_->window = w.get();
  w->title_ = spec.title;
  // Before the web view exists, so that its first paint already has the forced scheme.
  if (spec.theme) apply_theme(*spec.theme);

  w->content_ = webkit_user_content_manager_new();
  std::string bridge = bridge_script(spec.ipc_token);
  // Injected at document start, so the bridge is there before the page's own scripts run, and in
  // the top frame only, so embedded frames do not get the script with its token.
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content_, script);
  webkit_user_script_unref(script);
  // The name must match the signal detail used in connect_signals(), or messages from the page
  // would not reach on_message.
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
  webkit_settings_set_hardware_acceleration_policy(settings, web_view_acceleration_policy());
  // getUserMedia (the dashboard's voice input); each request still goes to the permission
  // handler first.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (rt.options().mock_capture_devices) {
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  }
  // Channels run from 0 to 255 here and from 0 to 1 in GdkRGBA: 51 becomes 0.2.
  if (spec.background) {
    GdkRGBA c{spec.background->r / 255.0, spec.background->g / 255.0, spec.background->b / 255.0,
              spec.background->a / 255.0};
    webkit_web_view_set_background_color(w->view_, &c);
  }

  w->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // A reference of our own keeps window_ a valid object after gtk_widget_destroy, until the
  // destructor releases it.
  g_object_ref_sink(w->window_);
  if (spec.background) {
    // The toplevel is drawn before the web view's first paint: in the theme's light colour it
    // flashes before a dark page.
    GtkCssProvider* css = gtk_css_provider_new();
    // CSS takes red, green and blue as 0 to 255 but alpha as a fraction, so only alpha is divided.
    const std::string rule =
        "window { background-color: rgba(" + std::to_string(spec.background->r) + "," +
        std::to_string(spec.background->g) + "," + std::to_string(spec.background->b) + "," +
        std::to_string(spec.background->a / 255.0) + "); }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w->window_)),
                                   GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds its own reference to the provider.
    g_object_unref(css);
  }
  gtk_window_set_title(w->window_, spec.title.c_str());
  // Sizes and positions in the spec are already logical units, so they are rounded but not divided
  // by the scale, unlike in set_size() and set_position().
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
    // A null pixbuf, as for an image whose pixel count does not match its size, is not an error
    // here: the window just gets no icon of its own.
    if (GdkPixbuf* icon = pixbuf_of(*spec.icon)) {
      gtk_window_set_icon(w->window_, icon);
      g_object_unref(icon);
    }
  }
  // Has to be set before the window is first shown, since it is the mapping that would take the
  // focus.
  gtk_window_set_focus_on_map(w->window_, spec.focused);
  w->box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Packed from the end and expanding, so that a menu bar packed from the start later lands above
  // it. The box takes over the view's floating reference; view_ itself keeps none and must not be
  // used after destroy().
  gtk_box_pack_end(GTK_BOX(w->box_), GTK_WIDGET(w->view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->window_), w->box_);
  // The children are shown now, so that showing the toplevel, here or later in show(), is enough
  // to reveal everything.
  gtk_widget_show(GTK_WIDGET(w->view_));
  gtk_widget_show(w->box_);
  w->connect_signals();
  rt.add_window(w.get());
  if (spec.visible) {
    gtk_widget_show(GTK_WIDGET(w->window_));
    if (spec.focused) gtk_window_present(w->window_);
  }
  // Comes last, so that the handlers are connected and the parent knows the window before the
  // first load event or bridge call. A window that is not visible loads its page too.
  webkit_web_view_load_uri(w->view_, spec.url.c_str());
  return w;
}

// destroy() does nothing if the window was closed earlier, but the two references are still held
// then and are released here.
GtkNativeWindow::~GtkNativeWindow() {
  destroy();
  if (window_) g_object_unref(window_);
  if (content_) g_object_unref(content_);
}

// Each connection carries this as its data, which is what destroy() uses to find and disconnect
// them all.
void GtkNativeWindow::connect_signals() {
  // The key handler sits on the toplevel, so it runs before the web view is offered the key.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active), this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     // GTK3 offers no query for the minimized state, so it is recorded from the
                     // state events for is_minimized().
                     static_cast<GtkNativeWindow*>(self)->minimized_ =
                         (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     // FALSE lets the event go on to other handlers.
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

// Closes the window once; the order of the steps matters.
void GtkNativeWindow::destroy() {
  if (!life_->alive) return;
  // Cleared first, so that a call coming back in during the teardown returns at once.
  life_->alive = false;
  rt_.remove_window(this);
  // Disconnected before the widgets are destroyed, so that signals emitted on the way down do not
  // reach handlers of a window that is closing.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  // The menu bar was a child of the toplevel and has gone with it.
  menubar_ = nullptr;
}

// ---- NativeWindow ----

Result<void> GtkNativeWindow::eval(const std::string& js) {
  if (auto a = alive(); !a) return a;
  // The length -1 means the script ends at its null byte. Without a callback the result and any
  // script error are dropped, so success only means that the script was handed to WebKit.
  webkit_web_view_evaluate_javascript(view_, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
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
  // Written as a negated comparison so that NaN is refused too; isfinite then refuses infinity.
  if (!(factor > 0) || !std::isfinite(factor)) return fail("invalid zoom factor");
  webkit_web_view_set_zoom_level(view_, factor);
  return {};
}

Result<std::string> GtkNativeWindow::url() {
  if (auto a = alive(); !a) return fail(a.error());
  // Null while nothing has been loaded, answered as an empty string.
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
  // Follows the window manager's state events, so it may lag behind a minimize() that has just
  // been asked for.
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
  // The move drag wants the pointer in root coordinates, which is what the device reports when
  // asked outside a window. Button 1 is assumed to be the one held down.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
  return {};
}

// The size without the window manager's frame: 800 by 600 logical at scale 2 is answered as 1600
// by 1200.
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
  // Before the window is realized it has no GdkWindow and so no frame to measure.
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
  // The origin of the GdkWindow in root coordinates, in logical units like the rest of GDK.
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
  // gtk_window_resize needs positive sizes: 1 pixel at scale 3 rounds to 0 and is raised to 1.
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
  // Without a size no hint flag is set, so GTK ignores the zeroed geometry and the earlier minimum
  // is lifted.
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
  // A window not yet realized is on no monitor, so the primary one stands in. Where the display
  // names no primary, the first monitor is taken; with no monitor at all the answer is an empty
  // optional, not a failure.
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw)
                     : gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_info(m));
}

Result<void> GtkNativeWindow::request_user_attention(std::optional<UserAttention> kind) {
  if (auto a = alive(); !a) return a;
  // GTK has a single urgency flag, so the kinds are not told apart; no kind clears it.
  gtk_window_set_urgency_hint(window_, kind.has_value());
  return {};
}

Result<void> GtkNativeWindow::set_menu(const MenuModel& menu) {
  if (auto a = alive(); !a) return a;
  menu_ = menu ? std::optional<Menu>(Menu(menu)) : std::nullopt;
  redraw_menu();
  return {};
}

// Makes the menu bar match menu_: none removes the bar, otherwise the existing bar is reused and
// refilled from a fresh snapshot.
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
  // The click handler captures the parent and not this window, so it does not depend on the
  // window's lifetime.
  NativeParent* rt = &rt_;
  fill_menu_shell(GTK_MENU_SHELL(menubar_), snapshot_menu(*menu_), [rt](const std::string& id) {
    if (rt->host()) rt->host()->on_menu_click(id);
  });
  gtk_widget_show(menubar_);
}

// Maps the item to a WebKit editing command, which acts on the page's current focus or selection;
// items without such a command fail before the view is touched.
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

// Like eval(), sends the script off without waiting, so success does not mean that the page has
// handled the event.
Result<void> GtkNativeWindow::deliver_event(const EventDelivery& delivery) {
  if (auto a = alive(); !a) return a;
  std::string script = event_delivery_script(delivery);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  return {};
}

}  // namespace corvane::framework::gtk
