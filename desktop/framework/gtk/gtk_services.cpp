// The platform services of the GTK runtime: notifications, start at login, the single-copy
// lock with its second-launch listener, and ending or restarting the process.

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

extern char** environ;

namespace corvane::framework::gtk {

Result<void> GtkRuntime::notify(const std::string& title, const std::string& body) {
  if (!notify_ready_) {
    const std::string& app = context_ ? context_->config.product_name : std::string("Corvane");
    if (!notify_init(app.c_str())) return fail("the notification service is not available");
    notify_ready_ = true;
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  gboolean ok = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!ok) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("the notification could not be shown: " + text);
  }
  return {};
}

Result<bool> GtkRuntime::autostart_enabled() {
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

Result<bool> GtkRuntime::claim_single_instance(const std::string& name, const SecondLaunch& self) {
  auto dir = platform::user_runtime_dir();
  if (!dir) return fail(dir.error().with_context("single instance"));
  auto lock = platform::SingleInstanceLock::claim(*dir, name);
  if (!lock) return fail(lock.error().with_context("single instance"));
  if (!*lock) {
    auto socket = dir->string() + "/" + name + ".sock";
    auto handed = platform::hand_over_to_first_copy(socket, self.args, self.cwd, system_clock(),
                                                    std::chrono::seconds(5));
    if (!handed) return fail(handed.error().with_context("single instance"));
    return false;
  }
  lock_ = std::move(**lock);
  // The listener's thread only posts: the hand-over is handled on the main thread.
  auto listener = platform::SecondLaunchListener::start(
      *lock_, [this](std::vector<std::string> args, std::filesystem::path cwd) {
        SecondLaunch launch{std::move(args), std::move(cwd)};
        (void)post([this, launch] {
          if (host_) host_->on_second_launch(launch);
        });
      });
  if (!listener) return fail(listener.error().with_context("single instance"));
  listener_ = std::move(*listener);
  return true;
}

SecondLaunch GtkRuntime::launch() const {
  return SecondLaunch{options_.args, options_.cwd.value_or(std::filesystem::path())};
}

void GtkRuntime::end_process(int code) {
  std::fflush(nullptr);
  _exit(code);
}

Result<void> GtkRuntime::relaunch() {
  if (!options_.executable) return fail("the program's path is unknown");
  // The new copy must be able to claim the lock, so this copy lets go of it first.
  listener_.reset();
  lock_.reset();
  std::vector<std::string> argv{options_.executable->string()};
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ);
  if (rc != 0) return fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  return {};
}

}  // namespace corvane::framework::gtk
