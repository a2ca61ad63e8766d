#pragma once
// Internal: one toplevel GtkWindow holding an optional menu bar over a WebKitWebView, as the
// framework's NativeWindow. Signals go to the window's WindowHost on the main thread until
// destroy(); async answers (script results, IPC replies) arriving later are dropped or
// answered harmlessly. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "corvane/framework/gtk/gtk_native_parent.h"
#include "corvane/framework/menu.h"
#include "corvane/framework/runtime.h"

namespace corvane::framework::gtk {

class GtkNativeWindow final : public NativeWindow {
 public:
  // Builds the widgets and loads spec.url.
  static Result<std::unique_ptr<GtkNativeWindow>> create(NativeParent& rt, const WindowSpec& spec,
                                                         WindowHost* host);
  ~GtkNativeWindow() override;

  const std::string& label() const { return label_; }
  WebKitWebView* view() const { return view_; }
  GtkWindow* window() const { return window_; }
  // Rebuilds the menu bar from the model.
  void redraw_menu();

  Result<void> eval(const std::string& js) override;
  Result<void> eval_with_result(const std::string& js,
                                std::function<void(ScriptResult)> callback) override;
  Result<void> navigate(const std::string& url) override;
  Result<void> reload() override;
  Result<void> set_zoom(double factor) override;
  Result<std::string> url() override;
  Result<std::string> title() override;
  Result<void> set_title(const std::string& title) override;
  Result<bool> is_visible() override;
  Result<bool> is_focused() override;
  Result<bool> is_minimized() override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> unminimize() override;
  Result<void> minimize() override;
  Result<void> toggle_maximize() override;
  Result<void> set_focus() override;
  Result<void> start_dragging() override;
  void destroy() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalPosition> inner_position() override;
  Result<PhysicalPosition> outer_position() override;
  Result<void> set_size(PhysicalSize size) override;
  Result<void> set_min_size(std::optional<PhysicalSize> size) override;
  Result<void> set_position(PhysicalPosition position) override;
  Result<double> scale_factor() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<void> request_user_attention(std::optional<UserAttention> kind) override;
  Result<void> set_menu(const MenuModel& menu) override;
  Result<void> edit_command(StandardItem item) override;
  Result<void> deliver_event(const EventDelivery& delivery) override;

  // Shared with async callbacks, which check `alive` before touching the window.
  struct Life {
    bool alive = true;
    GtkNativeWindow* window = nullptr;
  };

 private:
  GtkNativeWindow(NativeParent& rt, std::string label, WindowHost* host)
      : rt_(rt), label_(std::move(label)), host_(host) {}
  Result<void> alive() const;
  void connect_signals();

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer);
  static void on_title(GObject*, GParamSpec*, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static void on_active(GObject*, GParamSpec*, gpointer);
  static gboolean on_key(GtkWidget*, GdkEventKey*, gpointer);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                             gpointer);

  NativeParent& rt_;
  std::string label_;
  WindowHost* host_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  GtkWindow* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menubar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::optional<Menu> menu_;
  bool minimized_ = false;
  bool committed_ = false;  // the current load has committed a new document
  std::string title_;
};

}  // namespace corvane::framework::gtk
