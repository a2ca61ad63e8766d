// The platform services of the GTK runtime: notifications, start at login and restarting the
// process.

#include <libnotify/notify.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "corvane/common/clock.h"

#include "corvane/framework/context.h"
#include "corvane/framework/gtk/desktop_entry.h"
#include "corvane/framework/gtk/gtk_runtime_impl.h"
#include "corvane/platform/xdg_dirs.h"

// POSIX leaves this declaration to the program; relaunch() passes it on so that the new process
// inherits this one's environment.
extern char** environ;

namespace corvane::framework::gtk {

Result<void> GtkRuntime::notify(const std::string& title, const std::string& body) {
  if (!notify_ready_) {
    // The conditional yields a temporary string, which the const reference keeps alive to the end
    // of the block, past the use of its c_str().
    const std::string& app = context_ ? context_->config.product_name : std::string("Corvane");
    if (!notify_init(app.c_str())) return fail("the notification service is not available");
    notify_ready_ = true;
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  gboolean ok = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!ok) {
    // The message belongs to the GError, so it is copied before the error is freed.
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("the notification could not be shown: " + text);
  }
  return {};
}

Result<bool> GtkRuntime::autostart_enabled() {
  // Same identifier and fallback as in set_autostart(), so both work on the same entry.
  auto path = autostart_entry_path(context_ ? context_->config.identifier : "corvane");
  if (!path) return fail(path.error());
  return autostart_entry_enabled(*path);
}

Result<void> GtkRuntime::set_autostart(bool enabled, const std::vector<std::string>& args) {
  if (!options_.executable) return fail("autostart: the program's path is unknown");
  auto path = autostart_entry_path(context_ ? context_->config.identifier : "corvane");
  if (!path) return fail(path.error());
  std::vector<std::string> argv{options_.executable->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return set_autostart_entry(*path, context_ ? context_->config.product_name : "Corvane", argv,
                             enabled);
}

SecondLaunch GtkRuntime::launch() const {
  return SecondLaunch{options_.args, options_.cwd.value_or(std::filesystem::path())};
}

// Only starts the new process, with the arguments this one was given; the current process keeps
// running.
Result<void> GtkRuntime::relaunch() {
  if (!options_.executable) return fail("the program's path is unknown");
  std::vector<std::string> argv{options_.executable->string()};
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> cargv;
  // These pointers lead into argv's strings, so argv must stay unchanged until posix_spawn
  // returns.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ);
  // posix_spawn returns the error number itself, so strerror gets rc rather than errno.
  if (rc != 0) return fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  return {};
}

}  // namespace corvane::framework::gtk
