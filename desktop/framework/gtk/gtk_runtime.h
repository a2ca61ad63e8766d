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
#include "corvane/framework/gtk/gtk_options.h"
#include "corvane/framework/runtime.h"

namespace corvane::framework::gtk {

// The options of a process started with `argc`/`argv`.
GtkRuntimeOptions gtk_options_from_command_line(int argc, char** argv);

// Initialises GTK on the calling thread. Fails with "no display: ..." when GTK cannot open a
// display (no DISPLAY / WAYLAND_DISPLAY, or the server refuses).
Result<std::shared_ptr<Runtime>> make_gtk_runtime(GtkRuntimeOptions options = {});

}  // namespace corvane::framework::gtk
