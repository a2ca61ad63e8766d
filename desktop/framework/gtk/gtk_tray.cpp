#include "corvane/framework/gtk/gtk_tray.h"

#include <system_error>

#include "corvane/framework/gtk/gtk_menu.h"
#include "corvane/framework/gtk/pixbuf.h"

namespace corvane::framework::gtk {
namespace {

bool safe_id_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

Result<void> write_png(const RgbaImage& image, const std::filesystem::path& path) {
  GdkPixbuf* pb = pixbuf_of(image);
  if (!pb) return fail("tray icon: pixel count does not match its size");
  GError* error = nullptr;
  gboolean ok = gdk_pixbuf_save(pb, path.c_str(), "png", &error, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("tray icon: cannot write " + path.string() + ": " + text);
  }
  return {};
}

constexpr const char* kTrayKey = "corvane-tray";

// The indicator with a fallback of our own. The library's fallback names the status icon after
// creating it, which GTK does by unrealizing the already docked icon and showing it again. Any
// hide-and-show of a docked GtkStatusIcon (that, or visible off then on) makes the tray host map
// it a second time, and GDK then fails "gdk_window_thaw_toplevel_updates: assertion
// 'window->update_and_descendants_freeze_count > 0' failed". Ours is shown once, at creation,
// and never toggled.
struct CorvaneIndicator {
  AppIndicator parent;
};
struct CorvaneIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(CorvaneIndicator, corvane_indicator, APP_INDICATOR_TYPE)

GtkStatusIcon* indicator_fallback(AppIndicator* indicator) {
  auto* tray = static_cast<GtkNativeTray*>(g_object_get_data(G_OBJECT(indicator), kTrayKey));
  return tray ? tray->make_status_icon() : nullptr;
}

void indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (auto* tray = static_cast<GtkNativeTray*>(g_object_get_data(G_OBJECT(indicator), kTrayKey))) {
    tray->forget_status_icon();
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(icon);
}

void corvane_indicator_class_init(CorvaneIndicatorClass* klass) {
  klass->parent_class.fallback = indicator_fallback;
  klass->parent_class.unfallback = indicator_unfallback;
}

void corvane_indicator_init(CorvaneIndicator*) {}

AppIndicator* new_indicator(const std::string& id, const std::string& icon_name,
                            const std::optional<std::filesystem::path>& icon_dir) {
  // As app_indicator_new_with_path, with our type.
  return APP_INDICATOR(g_object_new(
      corvane_indicator_get_type(), "id", id.c_str(), "category", "ApplicationStatus", "icon-name",
      icon_name.c_str(), "icon-theme-path", icon_dir ? icon_dir->c_str() : nullptr, nullptr));
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void pop_up_menu(GtkStatusIcon* icon, guint button, guint32 time, GtkMenu* menu) {
  gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GtkStatusIcon* GtkNativeTray::make_status_icon() {
  // Shown from the start: see CorvaneIndicator.
  GtkStatusIcon* icon = gtk_status_icon_new();
  if (icon_file_) gtk_status_icon_set_from_file(icon, icon_file_->c_str());
  gtk_status_icon_set_tooltip_text(icon, tooltip_ ? tooltip_->c_str() : nullptr);
  GtkMenu* menu = GTK_MENU(gtk_menu_);
  g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon* i, gpointer m) {
                     pop_up_menu(i, 1, gtk_get_current_event_time(), GTK_MENU(m));
                   }),
                   menu);
  g_signal_connect(icon, "popup-menu",
                   G_CALLBACK(+[](GtkStatusIcon* i, guint button, guint time, gpointer m) {
                     pop_up_menu(i, button, time, GTK_MENU(m));
                   }),
                   menu);
  status_icon_ = icon;
  return icon;
}
G_GNUC_END_IGNORE_DEPRECATIONS

Result<std::unique_ptr<GtkNativeTray>> GtkNativeTray::create(NativeParent& rt,
                                                             const TraySpec& spec) {
  std::unique_ptr<GtkNativeTray> t(new GtkNativeTray(rt));
  for (char c : spec.id) t->id_ += safe_id_char(c) ? c : '_';
  // The indicator is made once, with its icon and icon path from the start. Without a
  // status-notifier host it docks an icon in the system tray, and a later change of icon path
  // would dock a second one and destroy the first, which simple tray hosts do not survive.
  std::string icon_name;
  std::optional<std::filesystem::path> icon_dir;
  if (spec.icon) {
    auto written = t->write_icon(*spec.icon);
    if (!written) return fail(written.error());
    icon_name = *written;
    icon_dir = t->icon_file_->parent_path();
  }
  t->indicator_ = new_indicator(t->id_, icon_name, icon_dir);
  if (!t->indicator_) return fail("the tray indicator could not be created");
  // The fallback comes later, from the main loop, while this tray is alive.
  g_object_set_data(G_OBJECT(t->indicator_), kTrayKey, t.get());
  t->icon_path_set_ = icon_dir.has_value();
  t->gtk_menu_ = gtk_menu_new();
  g_object_ref_sink(t->gtk_menu_);
  // An indicator without a menu is never shown.
  app_indicator_set_menu(t->indicator_, GTK_MENU(t->gtk_menu_));
  (void)t->set_tooltip(spec.tooltip);
  (void)t->set_menu(spec.menu);
  app_indicator_set_status(t->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  rt.add_tray(t.get());
  return t;
}

GtkNativeTray::~GtkNativeTray() {
  rt_.remove_tray(this);
  if (status_icon_) {
    // The indicator owns the icon and may outlive this tray: nothing of ours stays reachable.
    g_signal_handlers_disconnect_by_data(status_icon_, gtk_menu_);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(status_icon_, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  if (indicator_) {
    g_object_set_data(G_OBJECT(indicator_), kTrayKey, nullptr);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (gtk_menu_) {
    gtk_widget_destroy(gtk_menu_);
    g_object_unref(gtk_menu_);
  }
  if (icon_file_) {
    std::error_code ec;
    std::filesystem::remove(*icon_file_, ec);
  }
}

Result<void> GtkNativeTray::set_tooltip(const std::optional<std::string>& tooltip) {
  // The indicator protocol has no tooltip of its own; its title is what hosts show on hover.
  tooltip_ = tooltip;
  app_indicator_set_title(indicator_, tooltip ? tooltip->c_str() : "");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (status_icon_)
    gtk_status_icon_set_tooltip_text(status_icon_, tooltip ? tooltip->c_str() : nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return {};
}

Result<void> GtkNativeTray::set_title(const std::optional<std::string>& title) {
  app_indicator_set_label(indicator_, title ? title->c_str() : "", "");
  return {};
}

Result<std::string> GtkNativeTray::write_icon(const RgbaImage& icon) {
  auto dir = rt_.icon_dir();
  if (!dir) return fail(dir.error());
  std::string name = id_ + "-" + std::to_string(++icon_serial_);
  auto path = *dir / (name + ".png");
  if (auto w = write_png(icon, path); !w) return fail(w.error());
  if (icon_file_) {
    std::error_code ec;
    std::filesystem::remove(*icon_file_, ec);
  }
  icon_file_ = path;
  return name;
}

Result<void> GtkNativeTray::set_icon(const std::optional<RgbaImage>& icon) {
  if (!icon) return {};
  auto name = write_icon(*icon);
  if (!name) return fail(name.error());
  // The icon directory is the same for the whole run: set it once.
  if (!icon_path_set_) {
    app_indicator_set_icon_theme_path(indicator_, icon_file_->parent_path().c_str());
    icon_path_set_ = true;
  }
  app_indicator_set_icon_full(indicator_, name->c_str(), id_.c_str());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (status_icon_) gtk_status_icon_set_from_file(status_icon_, icon_file_->c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  return {};
}

Result<void> GtkNativeTray::set_menu(const MenuModel& menu) {
  menu_ = menu ? std::optional<Menu>(Menu(menu)) : std::nullopt;
  redraw_menu();
  return {};
}

namespace {

GtkWidget* find_item(GtkWidget* shell, const std::string& id) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l && !found; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvane-id"));
    if (item_id && id == item_id && !gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
      found = item;
    } else if (GTK_IS_MENU_ITEM(item)) {
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)))
        found = find_item(sub, id);
    }
  }
  g_list_free(children);
  return found;
}

}  // namespace

Result<void> GtkNativeTray::activate_item(const std::string& id) {
  GtkWidget* item = find_item(gtk_menu_, id);
  if (!item) return fail("the tray menu shows no item " + id);
  // A click cannot reach an item that is shown disabled.
  if (!gtk_widget_is_sensitive(item)) return fail("the tray menu item " + id + " is disabled");
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  return {};
}

void GtkNativeTray::redraw_menu() {
  NativeParent* rt = &rt_;
  std::vector<MenuSnapshot> entries;
  if (menu_) entries = snapshot_menu(*menu_);
  fill_menu_shell(GTK_MENU_SHELL(gtk_menu_), entries, [rt](const std::string& id) {
    if (rt->host()) rt->host()->on_menu_click(id);
  });
  app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu_));
}

}  // namespace corvane::framework::gtk
