/*
 * Runs the GTK main loop and ties windows, trays and posted work to it. Other threads hand in
 * tasks through a queue guarded by a mutex, and an idle callback runs them in batches on the
 * loop's thread. Windows and trays are held elsewhere and only listed here, so that menu changes
 * can reach them. The web context, the script context and the icon directory are made on first
 * use. The host and Context must be attached before the web context is first asked for.
 */
#include "corvane/framework/gtk/gtk_runtime_impl.h"

#include <gdk/gdkx.h>
// Xlib names an event type KeyPress, which the framework's key type shares.
#undef KeyPress
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <system_error>

#include "corvane/framework/gtk/embedded_scheme.h"
#include "corvane/framework/gtk/icon_dirs.h"
#include "corvane/framework/gtk/gtk_monitor.h"
#include "corvane/framework/gtk/gtk_tray.h"
#include "corvane/framework/gtk/gtk_window.h"

namespace corvane::framework::gtk {

// The thread that constructs the runtime counts as the main thread from then on. If the
// executable's link cannot be read, that option stays unset.
GtkRuntime::GtkRuntime(GtkRuntimeOptions options)
    : options_(std::move(options)), main_id_(std::this_thread::get_id()) {
  if (!options_.cwd) {
    std::error_code ec;
    options_.cwd = std::filesystem::current_path(ec);
  }
  if (!options_.executable) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) options_.executable = exe;
  }
}

GtkRuntime::~GtkRuntime() {
  if (web_context_) g_object_unref(web_context_);
  if (reply_context_) g_object_unref(reply_context_);
  if (loop_) g_main_loop_unref(loop_);
  remove_icon_dir();
}

// Runs at the end of the loop and again from the destructor; the reset makes the second call do
// nothing. Errors while deleting are ignored.
void GtkRuntime::remove_icon_dir() {
  if (!icon_dir_) return;
  std::error_code ec;
  std::filesystem::remove_all(*icon_dir_, ec);
  icon_dir_.reset();
}

// The scheme handler receives `context_` as it stands when web_context first runs, so a later
// attach would not reach it.
void GtkRuntime::attach(AppHost* host, const Context* context) {
  host_ = host;
  context_ = context;
}

WebKitWebContext* GtkRuntime::web_context() {
  if (!web_context_) {
    if (options_.webview_data_dir) {
      const std::string data = (*options_.webview_data_dir / "data").string();
      const std::string cache = (*options_.webview_data_dir / "cache").string();
      WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
          "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      web_context_ = webkit_web_context_new_with_website_data_manager(manager);
      // The web context keeps its own reference to the data manager.
      g_object_unref(manager);
    } else {
      web_context_ = webkit_web_context_new();
    }
    register_embedded_scheme(web_context_, context_);
  }
  return web_context_;
}

JSCContext* GtkRuntime::reply_context() {
  if (!reply_context_) reply_context_ = jsc_context_new();
  return reply_context_;
}

void GtkRuntime::run(std::function<void()> on_ready) {
  loop_ = g_main_loop_new(nullptr, FALSE);
  // GLib calls these from the main loop, not inside the signal handler itself, so they may run
  // ordinary code. They stay installed, and a repeated signal asks the host again.
  auto on_term = +[](gpointer self) -> gboolean {
    auto* rt = static_cast<GtkRuntime*>(self);
    if (rt->host_) rt->host_->on_quit_requested("signal SIGTERM");
    return G_SOURCE_CONTINUE;
  };
  auto on_int = +[](gpointer self) -> gboolean {
    auto* rt = static_cast<GtkRuntime*>(self);
    if (rt->host_) rt->host_->on_quit_requested("signal SIGINT");
    return G_SOURCE_CONTINUE;
  };
  guint term = g_unix_signal_add(SIGTERM, on_term, this);
  guint intr = g_unix_signal_add(SIGINT, on_int, this);
  if (on_ready) on_ready();
  // on_ready may already have called quit. Quitting a loop that is not yet running has no effect
  // on a later run, so the flag must be checked or the loop would never end.
  if (!quit_) g_main_loop_run(loop_);
  g_source_remove(term);
  g_source_remove(intr);
  std::deque<std::function<void()>> dropped;
  {
    // Setting `ended_` and emptying the queue under one lock leaves no gap: a post comes either
    // before and is dropped here, or after and returns false.
    std::lock_guard lock(mu_);
    ended_ = true;
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: a dropped task's destructor may post, which now fails.
  dropped.clear();
  // Let GTK finish tearing down destroyed windows before the caller goes on.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // The trays went with the loop. The shell ends its process without running destructors, so
  // the icon directory goes now, not with this object.
  remove_icon_dir();
}

// Queues a task for the main thread; false means it will not run. Only the first post since the
// last batch schedules an idle callback, so three quick posts lead to one wake-up that runs all
// three in order.
bool GtkRuntime::post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (ended_ || quit_) return false;
    queue_.push_back(std::move(task));
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  // Default priority puts tasks level with ordinary events, where GLib's idle priority would let a
  // busy loop hold them back.
  if (wake) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkRuntime::drain, this, nullptr);
  return true;
}

gboolean GtkRuntime::drain(gpointer self) {
  static_cast<GtkRuntime*>(self)->run_queue();
  return G_SOURCE_REMOVE;
}

void GtkRuntime::run_queue() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    // Taking the whole queue lets tasks run without the lock, so they may post themselves. The
    // wake flag is cleared in the same step, so such a post schedules a new callback and waits for
    // the next batch.
    batch.swap(queue_);
    wake_pending_ = false;
  }
  for (auto& task : batch) {
    // After a quit the rest of the batch is destroyed without running.
    if (quit_) break;
    task();
    // Frees what the task captured now rather than at the end of the batch.
    task = nullptr;
  }
}

bool GtkRuntime::is_main_thread() const { return std::this_thread::get_id() == main_id_; }

void GtkRuntime::quit() {
  // Also works before `run` has made the loop, which then does not start; from here on `post`
  // refuses new tasks.
  quit_ = true;
  if (loop_) g_main_loop_quit(loop_);
}

Result<std::unique_ptr<NativeWindow>> GtkRuntime::create_window(const WindowSpec& spec,
                                                                WindowHost* host) {
  // Labels are the keys of the window list, so a second window with the same one is refused.
  if (windows_.count(spec.label)) return fail("a window labelled " + spec.label + " exists");
  auto w = GtkNativeWindow::create(*this, spec, host);
  if (!w) return fail(w.error());
  return std::unique_ptr<NativeWindow>(std::move(*w));
}

void GtkRuntime::add_window(GtkNativeWindow* w) { windows_[w->label()] = w; }

void GtkRuntime::remove_window(GtkNativeWindow* w) {
  auto it = windows_.find(w->label());
  // Erases the entry only if it still belongs to this window; another one registered under the
  // same label stays listed.
  if (it != windows_.end() && it->second == w) windows_.erase(it);
}

GtkNativeWindow* GtkRuntime::window_by_label(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<Monitor> GtkRuntime::monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    out.push_back(monitor_info(gdk_display_get_monitor(display, i)));
  }
  return out;
}

std::optional<Monitor> GtkRuntime::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // X servers without RandR outputs marked primary (Xvfb) still have a first monitor.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  return monitor_info(m);
}

void GtkRuntime::menus_changed() {
  // Coalesced, and never inside the click handler that changed the model: the clicked item
  // is rebuilt only after its signal has finished.
  if (redraw_pending_) return;
  redraw_pending_ = true;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer self) -> gboolean {
        auto* rt = static_cast<GtkRuntime*>(self);
        // Cleared before the redraws, so a change made during them schedules another pass.
        rt->redraw_pending_ = false;
        for (auto& [label, w] : rt->windows_) w->redraw_menu();
        for (GtkNativeTray* t : rt->trays_) t->redraw_menu();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

Result<std::unique_ptr<NativeTray>> GtkRuntime::create_tray(const TraySpec& spec) {
  auto t = GtkNativeTray::create(*this, spec);
  if (!t) return fail(t.error());
  return std::unique_ptr<NativeTray>(std::move(*t));
}

// The indicator shows through a status-notifier host when one is registered, else as an XEmbed
// icon in a system tray; either counts.
bool GtkRuntime::tray_host_available() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  bool registered = false;
  if (bus) {
    // Blocks for at most 500 ms, and the flag keeps the question from starting a watcher that is
    // not running.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error);
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      registered =
          g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  // A missing bus, a failed call or a timeout counts as no registered host, and the X11 check
  // below decides.
  g_clear_error(&error);
  if (registered) return true;
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen || !GDK_IS_X11_SCREEN(screen)) return false;
  Display* display = gdk_x11_display_get_xdisplay(gdk_screen_get_display(screen));
  // A system tray owns the selection named after its screen, `_NET_SYSTEM_TRAY_S0` for screen 0;
  // no owner means no tray.
  const std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  return XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != None;
}

// Makes the directory on the first call and returns the same path until remove_icon_dir clears it.
Result<std::filesystem::path> GtkRuntime::icon_dir() {
  if (icon_dir_) return *icon_dir_;
  {
    // One made after the loop would outlive the process.
    std::lock_guard lock(mu_);
    if (ended_) return fail("no tray icons after the main loop has ended");
  }
  const std::filesystem::path temp = std::filesystem::temp_directory_path();
  // Once a process, before its first directory: one bearing this pid then is a dead namesake's.
  static std::once_flag swept;
  std::call_once(swept, [&] { sweep_stale_icon_dirs(temp, ::getpid(), process_alive); });
  std::string pattern = (temp / (icon_dir_prefix(::getpid()) + "XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so `pattern` holds the real path afterwards.
  if (!mkdtemp(pattern.data())) return fail("cannot create a directory for tray icons");
  icon_dir_ = pattern;
  return *icon_dir_;
}

}  // namespace corvane::framework::gtk
