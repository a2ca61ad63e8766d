#include "corvane/framework/gtk/gtk_tray.h"

#include <system_error>

#include "corvane/framework/gtk/gtk_menu.h"

namespace corvane::framework::gtk {
namespace {

bool safe_id_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

Result<void> write_png(const RgbaImage& image, const std::filesystem::path& path) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return fail("tray icon: pixel count does not match its size");
  }
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(
      image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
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

}  // namespace

Result<std::unique_ptr<GtkNativeTray>> GtkNativeTray::create(GtkRuntime& rt, const TraySpec& spec) {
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
  t->indicator_ =
      icon_dir ? app_indicator_new_with_path(t->id_.c_str(), icon_name.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_dir->c_str())
               : app_indicator_new(t->id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!t->indicator_) return fail("the tray indicator could not be created");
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
  if (indicator_) {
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
  app_indicator_set_title(indicator_, tooltip ? tooltip->c_str() : "");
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
  GtkRuntime* rt = &rt_;
  std::vector<MenuSnapshot> entries;
  if (menu_) entries = snapshot_menu(*menu_);
  fill_menu_shell(GTK_MENU_SHELL(gtk_menu_), entries, [rt](const std::string& id) {
    if (rt->host()) rt->host()->on_menu_click(id);
  });
  app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu_));
}

}  // namespace corvane::framework::gtk
