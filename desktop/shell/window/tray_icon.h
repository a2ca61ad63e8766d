#pragma once
// The tray icon "corvane": tooltip "Corvane", a 41 × 54 image, and its menu (Open Corvane, Open
// at Login, Check for Updates…, separator, Quit Corvane). Its menu events go to the app's one
// menu-event handler. Main thread.

#include <functional>
#include <string_view>

#include "corvane/common/png_image.h"
#include "corvane/framework/menu.h"
#include "corvane/framework/tray.h"

namespace corvane::desktop {

inline constexpr std::string_view kTrayId = "corvane";

struct TrayParts {
  framework::TrayIcon icon;
  framework::Menu menu;
  framework::MenuEntry login;
};

// The tray image: 41 × 54 RGBA pixels.
RgbaImage tray_image();

// Builds the menu and icon; `make_handler` receives the login item and gives the menu-event
// handler. The login item is checked when start at login reports on (a failed question leaves
// it clear). Fails with the first entry, menu or icon that cannot be created.
Result<TrayParts> build_tray_icon(
    const framework::App& app,
    const std::function<framework::MenuEventHandler(framework::MenuEntry login)>& make_handler);

}  // namespace corvane::desktop
