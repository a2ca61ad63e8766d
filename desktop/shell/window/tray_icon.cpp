/*
 * Draws the tray image and puts together the tray icon with its menu. build_tray_icon creates the
 * entries, then the menu from them, then the icon, and stops at the first of these that fails. The
 * event handler is made last, since it needs the finished login entry.
 */
#include "corvane/shell/window/tray_icon.h"

#include "corvane/framework/autostart.h"

namespace corvane::desktop {

RgbaImage tray_image() {
  // A rounded mark in the product's accent; any 41 × 54 image serves the tray.
  RgbaImage image;
  image.width = 41;
  image.height = 54;
  image.pixels.resize(std::size_t{41} * 54 * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      // Tests the pixel's centre against an ellipse with half-axes 20 and 26. At x = 1, y = 26 the
      // sum is about 0.903, so the pixel is opaque; at x = 0 it is just above 1, so it is
      // transparent.
      const double dx = (x + 0.5) - 20.5, dy = (y + 0.5) - 27.0;
      const bool inside = dx * dx / (20.0 * 20.0) + dy * dy / (26.0 * 26.0) <= 1.0;
      // Rows follow one another without padding, four bytes to a pixel; size_t keeps the index
      // arithmetic wide.
      std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
      p[0] = 0x3b;
      p[1] = 0x82;
      p[2] = 0xf6;
      p[3] = inside ? 255 : 0;
    }
  }
  return image;
}

Result<TrayParts> build_tray_icon(
    const framework::App& app,
    const std::function<framework::MenuEventHandler(framework::MenuEntry login)>& make_handler) {
  bool login_on = false;
  if (auto autostart = framework::autostart(app)) {
    auto enabled = autostart->is_enabled();
    login_on = enabled && *enabled;
  }
  auto open = framework::MenuEntry::item(app, "open", "Open Corvane", true, std::nullopt);
  if (!open) return fail(open.error());
  auto login =
      framework::MenuEntry::check_item(app, "login", "Open at Login", true, login_on, std::nullopt);
  if (!login) return fail(login.error());
  auto check = framework::MenuEntry::item(app, "updater-check", "Check for Updates\u2026", true,
                                          std::nullopt);
  if (!check) return fail(check.error());
  auto sep = framework::MenuEntry::separator(app);
  if (!sep) return fail(sep.error());
  auto quit = framework::MenuEntry::item(app, "quit", "Quit Corvane", true, std::nullopt);
  if (!quit) return fail(quit.error());
  auto menu = framework::Menu::create(app, {*open, *login, *check, *sep, *quit});
  if (!menu) return fail(menu.error());

  framework::TrayIconBuilder builder{std::string(kTrayId)};
  builder.icon(tray_image()).tooltip("Corvane").menu(*menu);
  // With an empty make_handler the icon is built without a menu handler of its own.
  if (make_handler) builder.on_menu_event(make_handler(*login));
  auto icon = builder.build(app);
  if (!icon) return fail(icon.error());
  return TrayParts{*icon, *menu, *login};
}

}  // namespace corvane::desktop
