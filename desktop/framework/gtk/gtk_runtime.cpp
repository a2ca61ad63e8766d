/*
 * Gathers the start options and creates the GTK runtime, once GTK itself has been initialised.
 */
#include "corvane/framework/gtk/gtk_runtime.h"

#include <gtk/gtk.h>

#include "corvane/framework/gtk/gtk_runtime_impl.h"

namespace corvane::framework::gtk {

GtkRuntimeOptions gtk_options_from_command_line(int argc, char** argv) {
  GtkRuntimeOptions o;
  for (int i = 1; i < argc; ++i) o.args.emplace_back(argv[i]);
  return o;
}

Result<std::shared_ptr<Runtime>> make_gtk_runtime(GtkRuntimeOptions options) {
  // Before GTK opens the display: windows take their class from it.
  if (!options.program_name.empty()) g_set_prgname(options.program_name.c_str());
  // Unlike gtk_init, this returns false instead of ending the process, so the caller gets an error
  // it can report.
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("no display: GTK could not open one (is DISPLAY or WAYLAND_DISPLAY set?)");
  }
  return std::shared_ptr<Runtime>(std::make_shared<GtkRuntime>(std::move(options)));
}

}  // namespace corvane::framework::gtk
