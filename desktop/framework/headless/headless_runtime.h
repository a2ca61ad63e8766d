#pragma once
// The headless backend: the framework's interfaces with no display. The main queue runs on a
// thread of its own (started by App::run, which waits for it); windows, menus, the tray,
// dialogs, autostart and notifications are records that tests read; page loads, new-window and
// permission requests, IPC calls, menu clicks, key presses, deep links and second launches can
// be injected; eval_with_result answers scripted results.
//
// Scripting calls (set_*) are meant for before the loop runs but are safe at any time.
// Injections may be called from any thread: each runs on the main thread and waits for it (the
// IPC answer arrives later: wait on the returned probe). Record reads are thread-safe
// snapshots. Waits are bounded by the timeout they are given.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/framework/headless/headless_records.h"
#include "corvane/framework/menu.h"
#include "corvane/framework/runtime.h"

namespace corvane::framework::headless {

struct MessageRecord {
  std::uint64_t id = 0;
  MessageDialog dialog;
  bool answered = false;
};

struct FileDialogRecord {
  std::uint64_t id = 0;
  FileDialog dialog;
  bool answered = false;
};

// An event the app emitted, whether or not a page listened.
struct EmitRecord {
  std::optional<std::string> target;  // nullopt: every window
  std::string event;
  nlohmann::ordered_json payload;
};

struct Notification {
  std::string title;
  std::string body;
};

// How an injected IPC call presents the web view's token.
enum class TokenMode { Own, Missing, Wrong };

struct IpcInjection {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::optional<std::string> url;  // the calling frame's URL; default: the window's URL
  bool top_frame = true;
  TokenMode token = TokenMode::Own;
  std::optional<std::string> bytes;
  // The arguments as the page's text, in place of `args` (repeated keys kept visible).
  std::optional<std::string> args_text;
};

// The page's side of one injected call.
class IpcProbe {
 public:
  // The answer, once it arrived within `timeout`.
  std::optional<IpcOutcome> wait(std::chrono::milliseconds timeout);
  // How many answers reached the page (the core promises one).
  int answers() const;
  void deliver(IpcOutcome outcome);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<IpcOutcome> outcome_;
  int answers_ = 0;
};

class HeadlessRuntime final : public Runtime, public RecordKeeper {
 public:
  HeadlessRuntime();
  ~HeadlessRuntime() override;

  // ---- scripting ----
  void set_monitors(std::vector<Monitor> monitors, std::size_t primary = 0);
  // Outer size minus inner size of every window (title bar and borders).
  void set_chrome(PhysicalSize chrome);
  void set_launch(SecondLaunch launch);
  // Whether creating a window, navigating and reloading load the page by themselves
  // (Started, then Finished). On by default.
  void set_auto_page_load(bool on);
  // What tray_host_available answers (default true).
  void set_tray_host_available(bool available);
  // What eval_with_result answers for exactly `js` (default: undefined).
  void set_eval_result(std::string js, ScriptResult result);
  // The next window creation fails with `error`.
  void fail_next_window(std::string error);
  void fail_autostart(std::optional<std::string> error);
  void fail_notifications(std::optional<std::string> error);

  // ---- injection ----
  Result<bool> inject_navigation(const std::string& label, const std::string& url);
  Result<void> inject_page_load(const std::string& label, const std::string& url,
                                PageLoadEvent event);
  Result<std::optional<std::string>> inject_new_window(const std::string& label,
                                                       const std::string& url,
                                                       NewWindowFeatures features = {});
  Result<PermissionDecision> inject_permission_request(const std::string& label,
                                                       PermissionKind kind);
  Result<void> inject_title_change(const std::string& label, const std::string& title);
  Result<void> inject_close_request(const std::string& label);
  Result<void> inject_focus(const std::string& label, bool focused) override;
  // True when an accelerator consumed the key.
  Result<bool> inject_key_press(const std::string& label, KeyPress press);
  Result<std::shared_ptr<IpcProbe>> inject_ipc(const std::string& label, IpcInjection call);
  Result<void> inject_menu_click(const std::string& id);
  Result<void> inject_open_urls(std::vector<std::string> urls);
  Result<void> inject_quit_request();
  Result<void> answer_message(std::uint64_t id, MessageAnswer answer);
  Result<void> answer_file_dialog(std::uint64_t id,
                                  std::optional<std::vector<std::filesystem::path>> paths);

  // ---- records ----
  std::optional<WindowRecord> window(const std::string& label) const;
  std::vector<std::string> window_labels() const;  // alive windows, in creation order
  std::optional<TrayRecord> tray(const std::string& id) const;
  std::vector<MessageRecord> messages() const;
  std::vector<FileDialogRecord> file_dialogs() const;
  std::vector<Notification> notifications() const;
  std::vector<EmitRecord> emitted() const;
  std::vector<AboutMetadata> abouts() const;
  bool autostart() const;
  std::vector<std::string> autostart_args() const;
  int relaunches() const;
  int menu_redraws() const;
  bool loop_ready() const;
  bool loop_ended() const;

  // Waits until `predicate` holds (re-checked after every change), at most `timeout`.
  bool wait_until(const std::function<bool()>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // ---- Runtime ----
  void attach(AppHost* host, const Context* context) override;
  void run(std::function<void()> on_ready) override;
  bool post(std::function<void()> task) override;
  bool is_main_thread() const override;
  void quit() override;
  Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec,
                                                      WindowHost* host) override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  void on_emit(const std::optional<std::string>& target, const std::string& event,
               const nlohmann::ordered_json& payload) override;
  void menus_changed() override;
  Result<std::unique_ptr<NativeTray>> create_tray(const TraySpec& spec) override;
  bool tray_host_available() override { return tray_host_available_.load(); }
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

  // ---- RecordKeeper ----
  using Slot = WindowSlot;
  void touch() const override;
  std::mutex& records_mutex() const override { return mu_; }
  std::optional<Monitor> monitor_at(PhysicalPosition p) const override;
  PhysicalSize chrome() const override;
  std::optional<ScriptResult> eval_result(const std::string& js) const override;
  bool auto_page_load() const override;
  void queue_page_load(const std::shared_ptr<Slot>& slot, const std::string& url) override;

 private:
  Result<void> on_main(const std::function<void()>& fn);
  // On the loop thread, marks the open dialog `id` of `pending` answered and calls `deliver`
  // with its callback; fails with `what` and the id when no such dialog is open.
  template <typename Pending, typename Deliver>
  Result<void> answer_open(std::vector<Pending>& pending, std::uint64_t id, std::string_view what,
                           Deliver deliver);
  // The live slot for `label`; main thread.
  std::shared_ptr<Slot> live_slot(const std::string& label) const;

  std::atomic<bool> tray_host_available_{true};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::uint64_t changes_ = 0;

  AppHost* host_ = nullptr;
  std::deque<std::function<void()>> queue_;
  std::condition_variable queue_cv_;
  bool quit_ = false;
  bool ready_ = false;
  bool ended_ = false;
  std::thread::id main_id_;

  std::vector<Monitor> monitors_;
  std::size_t primary_ = 0;
  PhysicalSize chrome_;
  SecondLaunch launch_;
  bool auto_load_ = true;
  std::map<std::string, ScriptResult> eval_results_;
  std::optional<std::string> next_window_error_;
  std::optional<std::string> autostart_error_;
  std::optional<std::string> notify_error_;

  std::vector<std::shared_ptr<Slot>> slots_;  // every window ever made, in order
  std::map<std::string, std::shared_ptr<TrayRecord>> trays_;
  struct PendingMessage {
    MessageRecord record;
    MessageCallback callback;
  };
  struct PendingFiles {
    FileDialogRecord record;
    FileCallback callback;
  };
  std::vector<PendingMessage> messages_;
  std::vector<PendingFiles> file_dialogs_;
  std::uint64_t next_dialog_ = 1;
  std::vector<Notification> notifications_;
  std::vector<EmitRecord> emitted_;
  std::vector<AboutMetadata> abouts_;
  bool autostart_ = false;
  std::vector<std::string> autostart_args_;
  int relaunches_ = 0;
  int menu_redraws_ = 0;
};

}  // namespace corvane::framework::headless
