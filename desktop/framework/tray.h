#pragma once
// The tray icon: built with an id, an RGBA icon, a tooltip and a menu; found again by id. Its
// menu is live: changes to its entries show at once. Operations may be called from any thread
// (they run on the main thread) and fail once the loop is gone.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvane/common/error.h"
#include "corvane/common/png_image.h"
#include "corvane/framework/app.h"
#include "corvane/framework/menu.h"

namespace corvane::framework {

namespace detail {
struct TrayCore;
}

class TrayIcon {
 public:
  explicit TrayIcon(std::shared_ptr<detail::TrayCore> core) : core_(std::move(core)) {}
  const std::string& id() const;
  Result<void> set_tooltip(std::optional<std::string> tooltip) const;
  Result<void> set_title(std::optional<std::string> title) const;
  Result<void> set_icon(std::optional<RgbaImage> icon) const;
  Result<void> set_menu(std::optional<Menu> menu) const;
  std::optional<std::string> tooltip() const;
  std::optional<std::string> title() const;
  std::optional<Menu> menu() const;
  // The picture file the indicator shows, where the backend writes one (nullopt otherwise).
  std::optional<std::filesystem::path> icon_file() const;
  // Chooses the shown menu item `id` as a click on it would; fails when none is shown.
  Result<void> activate_item(const std::string& id) const;
  const std::shared_ptr<detail::TrayCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::TrayCore> core_;
};

class TrayIconBuilder {
 public:
  explicit TrayIconBuilder(std::string id);
  TrayIconBuilder& icon(RgbaImage icon);
  TrayIconBuilder& tooltip(std::string tooltip);
  TrayIconBuilder& menu(Menu menu);
  // Sets the app's one menu-event handler (it receives every menu's events, not only these).
  TrayIconBuilder& on_menu_event(MenuEventHandler handler);
  // Fails for an empty or taken id, an icon whose pixel count does not match its size, or when
  // the backend cannot create the icon.
  Result<TrayIcon> build(const App& app);

 private:
  std::string id_;
  std::optional<RgbaImage> icon_;
  std::optional<std::string> tooltip_;
  std::optional<Menu> menu_;
  MenuEventHandler on_menu_;
};

// The icon built with `id`, while the app runs.
std::optional<TrayIcon> tray_by_id(const App& app, std::string_view id);

}  // namespace corvane::framework
