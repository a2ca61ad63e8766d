#pragma once
// Internal: the state behind WebviewWindow handles and the core's side of the backend seam for
// one window (the WindowHost). `native` is touched on the main thread only; handlers added after
// creation are guarded by `mu`.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/framework/runtime.h"
#include "corvane/framework/window_options.h"

namespace corvane::framework::detail {

class AppCore;

class WindowCore final : public WindowHost, public std::enable_shared_from_this<WindowCore> {
 public:
  WindowCore(std::weak_ptr<AppCore> app, WindowOptions options, std::string token);

  const std::string label;
  const std::string token;
  const WindowOptions options;
  std::unique_ptr<NativeWindow> native;  // main thread only; null once destroyed
  bool menu_removed = false;             // main thread only

  std::shared_ptr<AppCore> app() const { return app_.lock(); }
  std::string closed_text() const { return "window " + label + " is closed"; }

  // Runs `fn` with the native window on the main thread and waits for its result.
  template <typename T>
  Result<T> with_native(const std::function<Result<T>(NativeWindow&)>& fn) {
    auto core = app_.lock();
    if (!core) return fail(closed_text());
    std::optional<Result<T>> out;
    auto self = shared_from_this();
    auto r = run_on_main(*core, [&] {
      if (!self->native) {
        out = fail(closed_text());
      } else {
        out = fn(*self->native);
      }
    });
    if (!r) return fail(r.error());
    return std::move(*out);
  }

  void add_event_handler(CoreWindowEventHandler handler);
  // Raises the close request; destroys the window unless a handler prevented it.
  void request_close();
  // Ends the window without asking (exit, or after a close request that went through).
  void destroy();

  // WindowHost.
  bool on_navigation(const std::string& url) override;
  std::optional<std::string> on_new_window(const std::string& url,
                                           const NewWindowFeatures& features) override;
  void on_page_load(const std::string& url, PageLoadEvent event) override;
  PermissionDecision on_permission_request(PermissionKind kind) override;
  void on_title_changed(const std::string& title) override;
  void on_close_requested() override;
  void on_focus_changed(bool focused) override;
  bool on_key_press(const KeyPress& press) override;
  void on_ipc(IpcRequest request, IpcReply reply) override;

 private:
  static Result<void> run_on_main(AppCore& core, std::function<void()> fn);
  void raise(WindowEvent& event);

  std::weak_ptr<AppCore> app_;
  std::mutex mu_;
  std::vector<CoreWindowEventHandler> handlers_;
};

// Routes one call from `window`'s page: top-frame and token checks, admission, the built-in
// commands, then the invoke handler. `reply` is called exactly once, on the main thread.
void route_ipc(AppCore& app, WindowCore& window, IpcRequest request, IpcReply reply);

}  // namespace corvane::framework::detail
