/*
 * Implements the headless window and tray by changing records where a real backend would drive a
 * display. A window method asks alive() first, then runs a small lambda on the WindowRecord
 * through change(), which holds the records mutex for the lambda and reports to the runtime
 * afterwards. Getters take the same path, so a read is reported like a write. Script answers, page
 * loads and focus moves go on to the runtime, since they happen later or touch other windows. The
 * tray methods do their own locking in the same order and have no closed state to check.
 */
#include "corvane/framework/headless/headless_window.h"

#include <algorithm>

namespace corvane::framework::headless {

// destroy() does nothing the second time, so a window closed explicitly before its destructor runs
// is recorded as closed once.
HeadlessWindow::~HeadlessWindow() { destroy(); }

// Checks the slot's own flag, not the copy in the record, so it needs no records mutex. The error
// carries the label so a caller can tell which window was gone.
Result<void> HeadlessWindow::alive() const {
  if (!slot_->alive) return fail("window " + slot_->record.label + " is closed");
  return {};
}

Result<void> HeadlessWindow::eval(const std::string& js) {
  if (auto a = alive(); !a) return a;
  change([&](WindowRecord& r) { r.evals.push_back(js); });
  return {};
}

// The script is recorded as a plain eval too, then its exact text is looked up among the scripted
// results. The result is fixed here, at call time; a result scripted after this call does not
// alter the answer already posted.
Result<void> HeadlessWindow::eval_with_result(const std::string& js,
                                              std::function<void(ScriptResult)> callback) {
  if (auto a = alive(); !a) return a;
  change([&](WindowRecord& r) { r.evals.push_back(js); });
  ScriptResult result = rt_.eval_result(js).value_or(ScriptResult::undefined());
  // The task keeps the slot rather than `this`, because the HeadlessWindow may be deleted before
  // the main loop gets to it.
  auto slot = slot_;
  // As a web view does, the answer comes later, from the main loop.
  rt_.post([slot, result, cb = std::move(callback)] {
    // A window destroyed between the call and this task drops the answer, so its callback is not
    // called at all.
    if (slot->alive && cb) cb(result);
  });
  return {};
}

Result<void> HeadlessWindow::navigate(const std::string& url) {
  if (auto a = alive(); !a) return a;
  // The attempt is recorded before the host decides. A refused navigation therefore shows up in
  // `navigations` while `url` stays as it was, and the caller still gets success.
  change([&](WindowRecord& r) { r.navigations.push_back(url); });
  // The host is asked between two change() calls, not inside one: the records mutex is not
  // recursive, so host code that came back to this window's methods would deadlock under it.
  if (!slot_->host->on_navigation(url)) return {};
  change([&](WindowRecord& r) { r.url = url; });
  if (rt_.auto_page_load()) rt_.queue_page_load(slot_, url);
  return {};
}

Result<void> HeadlessWindow::reload() {
  if (auto a = alive(); !a) return a;
  // Counts the reload and copies the URL under one lock, so both belong to the same state. Unlike
  // navigate(), the host is not asked.
  auto url = change([&](WindowRecord& r) {
    ++r.reloads;
    return r.url;
  });
  if (rt_.auto_page_load()) rt_.queue_page_load(slot_, url);
  return {};
}

Result<void> HeadlessWindow::set_zoom(double factor) {
  if (auto a = alive(); !a) return a;
  // Written as a negation so that NaN is refused along with zero and negative factors; `factor <=
  // 0` would let NaN through.
  if (!(factor > 0)) return fail("zoom factor must be above 0");
  change([&](WindowRecord& r) { r.zoom = factor; });
  return {};
}

Result<std::string> HeadlessWindow::url() {
  if (auto a = alive(); !a) return fail(a.error());
  return change([](WindowRecord& r) { return r.url; });
}

Result<std::string> HeadlessWindow::title() {
  if (auto a = alive(); !a) return fail(a.error());
  return change([](WindowRecord& r) { return r.title; });
}

Result<void> HeadlessWindow::set_title(const std::string& title) {
  if (auto a = alive(); !a) return a;
  change([&](WindowRecord& r) { r.title = title; });
  return {};
}

Result<bool> HeadlessWindow::is_visible() {
  if (auto a = alive(); !a) return fail(a.error());
  return change([](WindowRecord& r) { return r.visible; });
}

Result<bool> HeadlessWindow::is_focused() {
  if (auto a = alive(); !a) return fail(a.error());
  return change([](WindowRecord& r) { return r.focused; });
}

Result<bool> HeadlessWindow::is_minimized() {
  if (auto a = alive(); !a) return fail(a.error());
  return change([](WindowRecord& r) { return r.minimized; });
}

Result<void> HeadlessWindow::show() {
  if (auto a = alive(); !a) return a;
  change([](WindowRecord& r) { r.visible = true; });
  return {};
}

Result<void> HeadlessWindow::hide() {
  if (auto a = alive(); !a) return a;
  change([](WindowRecord& r) {
    r.visible = false;
    // A hidden window gives up focus, and show() does not hand it back; set_focus() has to be
    // called for that.
    r.focused = false;
  });
  return {};
}

Result<void> HeadlessWindow::unminimize() {
  if (auto a = alive(); !a) return a;
  change([](WindowRecord& r) { r.minimized = false; });
  return {};
}

Result<void> HeadlessWindow::minimize() {
  if (auto a = alive(); !a) return a;
  change([](WindowRecord& r) {
    r.minimized = true;
    // As with hide(), focus is lost here and unminimize() does not restore it.
    r.focused = false;
  });
  return {};
}

Result<void> HeadlessWindow::toggle_maximize() {
  if (auto a = alive(); !a) return a;
  change([](WindowRecord& r) { r.maximized = !r.maximized; });
  return {};
}

Result<void> HeadlessWindow::set_focus() {
  if (auto a = alive(); !a) return a;
  // Focus moves like a window manager moves it: the others lose it and hear so.
  return rt_.inject_focus(slot_->record.label, true);
}

Result<void> HeadlessWindow::start_dragging() {
  if (auto a = alive(); !a) return a;
  change([](WindowRecord& r) { ++r.drag_starts; });
  return {};
}

// The slot's flag goes first: from then on the other methods fail in alive() and pending script
// answers are dropped. The record is marked, not erased, so it can still be read through the slot.
void HeadlessWindow::destroy() {
  if (!slot_->alive) return;
  slot_->alive = false;
  change([](WindowRecord& r) {
    r.alive = false;
    r.visible = false;
    r.focused = false;
  });
}

Result<PhysicalSize> HeadlessWindow::inner_size() {
  if (auto a = alive(); !a) return fail(a.error());
  return change([](WindowRecord& r) { return r.inner_size; });
}

Result<PhysicalSize> HeadlessWindow::outer_size() {
  if (auto a = alive(); !a) return fail(a.error());
  return change([&](WindowRecord& r) {
    PhysicalSize c = rt_.chrome();
    // Only the inner size is stored; the outer size is worked out on each call. An inner size of
    // 800x600 with chrome of 16x39 gives 816x639.
    return PhysicalSize{r.inner_size.width + c.width, r.inner_size.height + c.height};
  });
}

Result<PhysicalPosition> HeadlessWindow::inner_position() {
  if (auto a = alive(); !a) return fail(a.error());
  return change([&](WindowRecord& r) {
    PhysicalSize c = rt_.chrome();
    // Takes the side borders as equal and the bottom border as thick as one of them, which leaves
    // the rest of the chrome height above the page. With chrome 16x39 and the window at (100, 50),
    // x is 100 + 8 = 108 and y is 50 + (39 - 8) = 81.
    return PhysicalPosition{r.position.x + static_cast<std::int32_t>(c.width / 2),
                            r.position.y + static_cast<std::int32_t>(c.height - c.width / 2)};
  });
}

Result<PhysicalPosition> HeadlessWindow::outer_position() {
  if (auto a = alive(); !a) return fail(a.error());
  return change([](WindowRecord& r) { return r.position; });
}

Result<void> HeadlessWindow::set_size(PhysicalSize size) {
  if (auto a = alive(); !a) return a;
  // As a window manager does, the minimum size wins over a smaller request.
  change([&](WindowRecord& r) {
    // Each axis is raised by itself: with a minimum of 400x300, a request for 200x500 becomes
    // 400x500.
    if (r.min_size) {
      size.width = std::max(size.width, r.min_size->width);
      size.height = std::max(size.height, r.min_size->height);
    }
    r.inner_size = size;
  });
  return {};
}

Result<void> HeadlessWindow::set_min_size(std::optional<PhysicalSize> size) {
  if (auto a = alive(); !a) return a;
  change([&](WindowRecord& r) {
    r.min_size = size;
    // A new minimum grows a window that is too small at once, so the inner size does not stay
    // below it. Passing nullopt lifts the minimum and leaves the current size alone.
    if (size) {
      r.inner_size.width = std::max(r.inner_size.width, size->width);
      r.inner_size.height = std::max(r.inner_size.height, size->height);
    }
  });
  return {};
}

Result<void> HeadlessWindow::set_position(PhysicalPosition position) {
  if (auto a = alive(); !a) return a;
  change([&](WindowRecord& r) { r.position = position; });
  return {};
}

Result<double> HeadlessWindow::scale_factor() {
  if (auto a = alive(); !a) return fail(a.error());
  return change([&](WindowRecord& r) {
    // The outer top-left corner alone picks the monitor, however much of the window lies
    // elsewhere. A corner on no monitor gives a scale of 1.0.
    auto m = rt_.monitor_at(r.position);
    return m ? m->scale_factor : 1.0;
  });
}

Result<std::optional<Monitor>> HeadlessWindow::current_monitor() {
  if (auto a = alive(); !a) return fail(a.error());
  return change([&](WindowRecord& r) { return rt_.monitor_at(r.position); });
}

Result<void> HeadlessWindow::request_user_attention(std::optional<UserAttention> kind) {
  if (auto a = alive(); !a) return a;
  change([&](WindowRecord& r) {
    // A call with nullopt is counted as well, and it overwrites the last kind.
    ++r.attention_requests;
    r.last_attention = kind;
  });
  return {};
}

Result<void> HeadlessWindow::set_menu(const MenuModel& menu) {
  if (auto a = alive(); !a) return a;
  // Only whether a menu is set is kept, not its contents; a null model records that there is none.
  change([&](WindowRecord& r) { r.has_menu = menu != nullptr; });
  return {};
}

Result<void> HeadlessWindow::edit_command(StandardItem item) {
  if (auto a = alive(); !a) return a;
  change([&](WindowRecord& r) { r.edit_commands.push_back(item); });
  return {};
}

Result<void> HeadlessWindow::deliver_event(const EventDelivery& delivery) {
  if (auto a = alive(); !a) return a;
  change([&](WindowRecord& r) { r.events.push_back(delivery); });
  return {};
}

// The record is shared, so it is marked dead instead of removed. The inner scope releases the
// mutex before touch(), which leaves touch() free to take it.
HeadlessTray::~HeadlessTray() {
  {
    std::lock_guard lock(rt_.records_mutex());
    record_->alive = false;
  }
  rt_.touch();
}

Result<void> HeadlessTray::set_tooltip(const std::optional<std::string>& tooltip) {
  {
    std::lock_guard lock(rt_.records_mutex());
    record_->tooltip = tooltip;
  }
  rt_.touch();
  return {};
}

Result<void> HeadlessTray::set_title(const std::optional<std::string>& title) {
  {
    std::lock_guard lock(rt_.records_mutex());
    record_->title = title;
  }
  rt_.touch();
  return {};
}

Result<void> HeadlessTray::set_icon(const std::optional<RgbaImage>& icon) {
  {
    std::lock_guard lock(rt_.records_mutex());
    record_->icon = icon;
  }
  rt_.touch();
  return {};
}

Result<void> HeadlessTray::set_menu(const MenuModel& menu) {
  {
    std::lock_guard lock(rt_.records_mutex());
    // Unlike a window, the tray keeps the menu itself, wrapped in a Menu; a null model clears it.
    record_->menu = menu ? std::optional<Menu>(Menu(menu)) : std::nullopt;
  }
  rt_.touch();
  return {};
}

}  // namespace corvane::framework::headless
