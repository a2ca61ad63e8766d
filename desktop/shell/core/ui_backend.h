#pragma once
// The one place that chooses the framework backend the program runs on: the GTK window when the
// build has it and a display can be opened, else the headless backend (windows are records and
// nothing is drawn), with the reason kept for the desktop log. In a test launch
// (CORVANE_DESKTOP_PORT present) the GTK web views use stand-in capture devices.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvane/framework/runtime.h"

namespace corvane::desktop {

struct UiBackend {
  std::shared_ptr<framework::Runtime> runtime;
  // No window is drawn: where the dashboard is goes to the terminal as well.
  bool headless = true;
  // Why the window backend is not used, when it is not.
  std::optional<std::string> fallback_reason;
};

// Must be called on the thread that will run the app's loop. The window backend names its
// windows by `identifier` and keeps the web views' storage and cache in `webview_dir`.
UiBackend make_ui_backend(int argc, char** argv, const std::string& identifier,
                          const std::filesystem::path& webview_dir);

}  // namespace corvane::desktop
