/*
 * Declares a window and a tray that hold no state of their own beyond a reference to the
 * RecordKeeper and a shared pointer to their record. Whoever else shares that record sees each
 * change as soon as the lock is free. Window methods reach the record through change(), which sets
 * the order of lock, edit, unlock and touch().
 */
#pragma once
// Internal: the headless NativeWindow and NativeTray, which keep their state in the runtime's
// records. Called on the main thread only, like every native object.

#include <memory>

#include "corvane/framework/headless/headless_records.h"

namespace corvane::framework::headless {

class HeadlessWindow final : public NativeWindow {
 public:
  HeadlessWindow(RecordKeeper& rt, std::shared_ptr<WindowSlot> slot)
      : rt_(rt), slot_(std::move(slot)) {}
  ~HeadlessWindow() override;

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

 private:
  // Runs `fn` on the record under the records mutex, then reports the change.
  template <typename F>
  auto change(F&& fn) {
    // The mutex is not recursive, so `fn` must not call change() or anything else that locks it.
    std::unique_lock lock(rt_.records_mutex());
    // A lambda that returns nothing needs its own branch, since `auto out` cannot hold void.
    if constexpr (std::is_void_v<decltype(fn(slot_->record))>) {
      fn(slot_->record);
      lock.unlock();
      rt_.touch();
    } else {
      // `auto` makes `out` a value even if `fn` returns a reference, so the caller gets a snapshot
      // that stays valid after the unlock.
      auto out = fn(slot_->record);
      lock.unlock();
      rt_.touch();
      return out;
    }
  }
  Result<void> alive() const;

  // Must outlive the window: the destructor may still lock the records mutex and call touch().
  RecordKeeper& rt_;
  // Shared ownership lets posted tasks and record readers go on using the slot after this object
  // is deleted.
  std::shared_ptr<WindowSlot> slot_;
};

// The tray's counterpart of the window, without an alive() check: its setters succeed for as long
// as the object exists, and its destructor marks the record dead.
class HeadlessTray final : public NativeTray {
 public:
  HeadlessTray(RecordKeeper& rt, std::shared_ptr<TrayRecord> record)
      : rt_(rt), record_(std::move(record)) {}
  ~HeadlessTray() override;
  Result<void> set_tooltip(const std::optional<std::string>& tooltip) override;
  Result<void> set_title(const std::optional<std::string>& title) override;
  Result<void> set_icon(const std::optional<RgbaImage>& icon) override;
  Result<void> set_menu(const MenuModel& menu) override;

 private:
  // Used by the destructor too, so it has to outlive the tray.
  RecordKeeper& rt_;
  std::shared_ptr<TrayRecord> record_;
};

}  // namespace corvane::framework::headless
