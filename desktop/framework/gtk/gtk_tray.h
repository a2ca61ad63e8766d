#pragma once
// Internal: the tray icon as an AppIndicator. The indicator takes icons by file, so each RGBA
// icon is written as a PNG into the runtime's icon directory under a fresh name (the indicator
// caches by name). Its menu is rebuilt from the model on every change. Without a
// StatusNotifier host the indicator falls back to a docked (XEmbed) status icon, which this
// class makes itself (see gtk_tray.cpp). Main thread only.

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <optional>
#include <string>

#include "corvane/framework/gtk/gtk_native_parent.h"
#include "corvane/framework/menu.h"
#include "corvane/framework/runtime.h"

namespace corvane::framework::gtk {

class GtkNativeTray final : public NativeTray {
 public:
  static Result<std::unique_ptr<GtkNativeTray>> create(NativeParent& rt, const TraySpec& spec);
  ~GtkNativeTray() override;

  Result<void> set_tooltip(const std::optional<std::string>& tooltip) override;
  Result<void> set_title(const std::optional<std::string>& title) override;
  Result<void> set_icon(const std::optional<RgbaImage>& icon) override;
  Result<void> set_menu(const MenuModel& menu) override;
  std::optional<std::filesystem::path> icon_file() const override { return icon_file_; }
  Result<void> activate_item(const std::string& id) override;
  void redraw_menu();

  // The indicator's fallback: a docked status icon showing this tray's icon, tooltip and menu.
  GtkStatusIcon* make_status_icon();
  void forget_status_icon() { status_icon_ = nullptr; }

 private:
  // Writes `icon` as a PNG under a fresh name (the indicator caches by name), removes the
  // previous file, and answers the name.
  Result<std::string> write_icon(const RgbaImage& icon);
  explicit GtkNativeTray(NativeParent& rt) : rt_(rt) {}
  NativeParent& rt_;
  std::string id_;
  AppIndicator* indicator_ = nullptr;
  GtkStatusIcon* status_icon_ = nullptr;  // owned by the indicator while it has fallen back
  std::optional<std::string> tooltip_;
  GtkWidget* gtk_menu_ = nullptr;
  std::optional<Menu> menu_;
  std::optional<std::filesystem::path> icon_file_;
  unsigned icon_serial_ = 0;
  bool icon_path_set_ = false;
};

}  // namespace corvane::framework::gtk
