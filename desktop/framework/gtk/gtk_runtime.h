#pragma once
// The GTK 3 + WebKitGTK 4.1 backend of the framework: windows with web views, the embedded
// origin corvane://localhost, the page bridge, menus, the AppIndicator tray, dialogs,
// notifications, autostart and the single-copy lock. The loop runs on the thread that calls
// Runtime::run, which must be the thread that made the runtime.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/common/error.h"
#include "corvane/framework/runtime.h"

namespace corvane::framework::gtk {

struct GtkRuntimeOptions {
  std::vector<std::string> args;                    // the program's arguments, without argv[0]
  std::optional<std::filesystem::path> cwd;         // default: the current directory
  std::optional<std::filesystem::path> executable;  // default: /proc/self/exe
  // The program name the desktop knows the windows by (WM_CLASS, the Wayland app id): the
  // application's identifier. Default: GLib's, from argv[0].
  std::string program_name;
  // Where the web views keep their storage (data/) and cache (cache/). Default: WebKit's own,
  // under the user's XDG directories.
  std::optional<std::filesystem::path> webview_data_dir;
  // Web views get WebKit's stand-in microphone and camera instead of the machine's devices, so
  // a test run on a machine without them can still ask for them.
  bool mock_capture_devices = false;
};

// The options of a process started with `argc`/`argv`.
GtkRuntimeOptions gtk_options_from_command_line(int argc, char** argv);

// Initialises GTK on the calling thread. Fails with "no display: ..." when GTK cannot open a
// display (no DISPLAY / WAYLAND_DISPLAY, or the server refuses).
Result<std::shared_ptr<Runtime>> make_gtk_runtime(GtkRuntimeOptions options = {});

}  // namespace corvane::framework::gtk
