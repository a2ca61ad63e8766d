#pragma once
// One zoom factor for every web view of the shell: stepped by the View menu and the zoom-plus
// key handler, kept in the desktop settings file, and re-applied at the start of every page
// load. The factor lives in the window state, under its own lock; nothing else is done while it
// is held. The app's handlers reach it through the window state the app manages.

#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/framework/app.h"
#include "corvane/framework/types.h"
#include "corvane/shell/core/shell_context.h"
#include "corvane/shell/server_link/server_link_services.h"

namespace corvane::framework {
class WebviewWindow;
}

namespace corvane::desktop {

enum class ZoomChange { In = 0, Out = 1, ActualSize = 2 };

// The shell's factor (1.0 at start).
double current_zoom_level(WindowState& windows);
// Stores `factor` limited to 0.5..2.0, or 1.0 when it is not finite.
void store_zoom_level(WindowState& windows, double factor);

// The factor after one step from `current` (within 0.005 of a step counts as on it).
double next_zoom_level(double current, ZoomChange change);

// Steps the factor of `app`'s window state (from 1.0 without one), applies it to every web
// view, saves it and logs "zoom: {}%".
void set_zoom(const framework::App& app, const std::filesystem::path& data_dir, ZoomChange change,
              const LogFn& log);

// The zoom-plus key handler injected into every page: Ctrl/Cmd with "+" (including Shift+= and
// the keypad's plus) invokes zoom_in_shortcut, in the page and in same-origin frames.
extern const std::string_view kZoomPlusPageScript;

// The application-wide page-load hook: the current factor at Started (1.0 when the app manages
// no window state), the script at Finished.
void zoom_plus_page_script(const framework::WebviewWindow& window, const std::string& url,
                           framework::PageLoadEvent event);

}  // namespace corvane::desktop
