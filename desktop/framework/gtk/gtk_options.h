#pragma once
// How the GTK runtime is set up: the program's arguments and names, and where its web views
// keep their data.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace corvane::framework::gtk
