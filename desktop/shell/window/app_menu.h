#pragma once
// The application menu bar: the framework's standard bar plus the shell's File, Tab, View and
// Help items (every own item has a fixed id, delivered to the menu-event handler when chosen or
// when its accelerator is pressed), and the removal of the bar from secondary windows. Failing
// steps are logged and the build goes on; main thread.

#include <optional>

#include "corvane/framework/menu.h"
#include "corvane/framework/webview_window.h"
#include "corvane/shell/server_link/server_link_services.h"

namespace corvane::desktop {

// Removes the standard Close items, puts "Close Window" at the top of File and inserts the Tab
// menu before Window (or appends it). A failure returns at once; changes made stay.
Result<void> build_file_menu(const framework::App& app, const framework::Menu& menu);

// Appends "Corvane Documentation", a separator and "Manage Account on the Web" to Help.
Result<void> build_help_menu(const framework::App& app, const framework::Menu& menu);

// Replaces a standard item reading "About ..." with one that carries the shell's about record;
// the bare "&About" is left as the framework made it.
Result<void> replace_about_item(const framework::App& app, const framework::Menu& menu);

// The whole build, installed as the application menu. Answers the updater's app-menu item
// when one was made.
std::optional<framework::MenuEntry> build_app_menu(const framework::App& app, const LogFn& log);

// Takes the menu bar off a secondary window; logs "menu not removed from {}: {}" on failure.
void remove_window_menu(const framework::WebviewWindow& window, const LogFn& log);

}  // namespace corvane::desktop
