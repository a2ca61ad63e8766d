/*
 * Joins two roles in one object: the runtime interface that the application drives, and the
 * narrower NativeParent through which windows and trays reach the host, the options and shared
 * resources such as the web context and the icon directory. Windows and trays enter themselves
 * here while they are created and take themselves out when they go. The registries therefore hold
 * plain pointers and own nothing, while create_window and create_tray hand ownership to the
 * caller.
 */
#pragma once
// Internal: the GTK runtime's state shared by its windows and trays. Main thread only, except
// post() and the queue behind it.

#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "corvane/framework/gtk/gtk_native_parent.h"
#include "corvane/framework/gtk/gtk_options.h"
#include "corvane/framework/runtime.h"

namespace corvane::framework::gtk {

// Windows and trays keep a NativeParent reference to this object and call back into it while being
// destroyed, so it must outlive them.
class GtkRuntime final : public Runtime, public NativeParent {
 public:
  explicit GtkRuntime(GtkRuntimeOptions options);
  ~GtkRuntime() override;

  void attach(AppHost* host, const Context* context) override;
  void run(std::function<void()> on_ready) override;
  bool post(std::function<void()> task) override;
  bool is_main_thread() const override;
  void quit() override;

  Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec,
                                                      WindowHost* host) override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  void menus_changed() override;
  Result<std::unique_ptr<NativeTray>> create_tray(const TraySpec& spec) override;
  bool tray_host_available() override;
  void show_message(const MessageDialog& dialog, MessageCallback callback) override;
  void pick_files(const FileDialog& dialog, FileCallback callback) override;
  std::optional<FileDialog> open_file_dialog() const override;
  Result<void> answer_open_file_dialog(
      std::optional<std::vector<std::filesystem::path>> paths) override;
  void show_about(const AboutMetadata& about) override;
  Result<void> notify(const std::string& title, const std::string& body) override;
  Result<bool> autostart_enabled() override;
  Result<void> set_autostart(bool enabled, const std::vector<std::string>& args) override;
  SecondLaunch launch() const override;
  Result<void> relaunch() override;

  // NativeParent, for windows and trays.
  AppHost* host() const override { return host_; }
  const GtkRuntimeOptions& options() const override { return options_; }
  WebKitWebContext* web_context() override;
  JSCContext* reply_context() override;
  void add_window(GtkNativeWindow* w) override;
  void remove_window(GtkNativeWindow* w) override;
  void add_tray(GtkNativeTray* t) override { trays_.insert(t); }
  // A tray whose creation failed before add_tray still runs its destructor and comes through here;
  // erasing a pointer that is not in the set does nothing.
  void remove_tray(GtkNativeTray* t) override { trays_.erase(t); }
  Result<std::filesystem::path> icon_dir() override;

  const Context* context() const { return context_; }
  GtkNativeWindow* window_by_label(const std::string& label) const;

 private:
  static gboolean drain(gpointer self);
  void run_queue();
  void remove_icon_dir();

  GtkRuntimeOptions options_;
  std::thread::id main_id_;
  // Null at first; the menu click handlers of windows and trays test it and drop the click while
  // it is null.
  AppHost* host_ = nullptr;
  const Context* context_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  JSCContext* reply_context_ = nullptr;
  GMainLoop* loop_ = nullptr;

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool wake_pending_ = false;
  bool ended_ = false;
  // Atomic, so it can be read and set without holding mu_.
  std::atomic<bool> quit_{false};

  std::map<std::string, GtkNativeWindow*> windows_;
  std::set<GtkNativeTray*> trays_;
  bool redraw_pending_ = false;
  std::optional<std::filesystem::path> icon_dir_;  // removed when the loop ends
  // Becomes true after the first notify_init that succeeds; a failed one leaves it false, so the
  // next notify() tries again.
  bool notify_ready_ = false;
  // The file choosers open now, latest last; each entry's callback is answered once.
  struct OpenChooser {
    GtkFileChooserNative* chooser;
    FileDialog dialog;
    FileCallback* callback;
  };
  std::vector<OpenChooser> choosers_;
};

}  // namespace corvane::framework::gtk
