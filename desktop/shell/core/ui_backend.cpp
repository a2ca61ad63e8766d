/*
 * Tries the GTK runtime first where the build has it and otherwise returns a headless one with the
 * reason, so a missing window never makes the call fail.
 */
#include "corvane/shell/core/ui_backend.h"

#include "corvane/framework/headless/headless_runtime.h"
#include "corvane/platform/xdg_dirs.h"
#ifdef CORVANE_HAVE_GTK
#include "corvane/framework/gtk/gtk_runtime.h"
#endif

namespace corvane::desktop {

UiBackend make_ui_backend(int argc, char** argv, const std::string& identifier,
                          const std::filesystem::path& webview_dir) {
  UiBackend ui;
#ifdef CORVANE_HAVE_GTK
  auto options = framework::gtk::gtk_options_from_command_line(argc, argv);
  // Set after the command line was read, so these values replace whatever it put there.
  options.program_name = identifier;
  options.webview_data_dir = webview_dir;
  // A test launch asks for the microphone on machines that have none.
  options.mock_capture_devices = platform::process_env("CORVANE_DESKTOP_PORT").has_value();
  auto gtk = framework::gtk::make_gtk_runtime(std::move(options));
  // On failure control falls through to the headless runtime below, with `headless` still at its
  // default of true.
  if (gtk) {
    ui.runtime = *gtk;
    ui.headless = false;
    return ui;
  }
  ui.fallback_reason = gtk.error().message;
#else
  (void)argc;
  (void)argv;
  (void)identifier;
  (void)webview_dir;
  ui.fallback_reason = "this build has no window backend";
#endif
  ui.runtime = std::make_shared<framework::headless::HeadlessRuntime>();
  return ui;
}

}  // namespace corvane::desktop
