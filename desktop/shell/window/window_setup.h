#pragma once
// The main window: how it is built (size, minimum, colour, focus and visibility in test
// launches, the test frame), closing it only hides it, and the operations that bring it to
// the front or back to the dashboard. Window commands may be issued from any thread.

#include <optional>
#include <string_view>

#include "corvane/framework/webview_window.h"
#include "corvane/platform/xdg_dirs.h"
#include "corvane/shell/core/shell_context.h"

namespace corvane::desktop {

// CORVANE_DESKTOP_TEST_WINDOW_FRAME: x, y, width, height in logical pixels.
struct TestWindowFrame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const TestWindowFrame&) const = default;
};
// Exactly four comma-separated decimal numbers (blanks around each allowed), width and height
// above 0; nullopt otherwise.
std::optional<TestWindowFrame> parse_test_window_frame(std::string_view value);

// What the environment decides about the main window at creation.
struct MainWindowLaunch {
  bool focused = true;
  bool visible = true;
  std::optional<TestWindowFrame> frame;  // accepted: position and size, visible, no fit
};
// CORVANE_DESKTOP_PORT present: unfocused, and CORVANE_DESKTOP_HIDDEN hides it (unless a test
// frame is accepted). The frame is read in every launch.
MainWindowLaunch main_window_launch(const platform::EnvLookup& env);

struct MainWindowHandlers {
  framework::NavigationHandler on_navigation;
  framework::NewWindowHandler on_new_window;
  framework::PageLoadHandler on_page_load;
};

// Builds "main" on the start page (1440 × 920, minimum 1000 × 680, background 23,23,23, title
// "Corvane", drag and drop off, the shell's permission handler), makes its close button hide it,
// and fits it to the work area unless a test frame was accepted. Fails with the build error.
Result<framework::WebviewWindow> build_main_window(const framework::App& app,
                                                   const MainWindowLaunch& launch,
                                                   const MainWindowHandlers& handlers,
                                                   const LogFn& log);

// When the backend serves and "main" shows a page that is not the dashboard or the start page:
// logs "main window was on {}; returning to the dashboard" and opens a fresh dashboard session.
void return_to_dashboard(const ShellContext& shell);

// return_to_dashboard, then un-minimise, show and focus "main" (failures ignored).
void show_main_window(const ShellContext& shell);

// Brings "main" in front of other applications (about 1.2 s, on the caller's thread) and logs
// "main window brought forward for {}; focused: {}"; a call while another runs does nothing.
void bring_main_window_forward(const ShellContext& shell, std::string_view reason,
                               bool return_first);

}  // namespace corvane::desktop
