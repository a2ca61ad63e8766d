/*
 * Implements the tray icon handle and its builder. Handles are thin: they share one state object,
 * whose native icon is touched only on the main thread, while the cached tooltip, title and menu
 * are read under a mutex from any thread. A setter first changes the native icon and then, if that
 * worked, the cached value. The builder checks its input, has the app's core create the state, and
 * wraps it in a handle.
 */
#include "corvane/framework/tray.h"

#include "corvane/framework/app.h"
#include "corvane/framework/app_core.h"
#include "corvane/framework/menu_model.h"
#include "corvane/framework/tray_core.h"

namespace corvane::framework {
namespace {

using detail::TrayCore;

// Runs `fn` with the native icon on the main thread, then records the new value.
Result<void> on_tray(const std::shared_ptr<TrayCore>& t,
                     const std::function<Result<void>(NativeTray&)>& fn) {
  // The state refers to the app weakly, so holding a handle does not keep the app alive; once it
  // is gone, operations fail here.
  auto app = t->app.lock();
  if (!app) return fail("tray icon " + t->id + " is gone");
  std::optional<Result<void>> out;
  auto r = app->run_sync([&] {
    if (!t->native) {
      out = fail("tray icon " + t->id + " is gone");
    } else {
      out = fn(*t->native);
    }
  });
  if (!r) return fail(r.error());
  // Set by whichever branch ran, so reading it relies on run_sync having succeeded, which the
  // check above ensures.
  return *out;
}

// Four bytes per pixel: a 2x3 image needs exactly 24. The width is widened first so the product is
// computed in size_t.
bool icon_consistent(const RgbaImage& icon) {
  return icon.width > 0 && icon.height > 0 &&
         icon.pixels.size() == std::size_t{icon.width} * icon.height * 4;
}

}  // namespace

const std::string& TrayIcon::id() const { return core_->id; }

Result<void> TrayIcon::set_tooltip(std::optional<std::string> tooltip) const {
  auto r = on_tray(core_, [&](NativeTray& n) { return n.set_tooltip(tooltip); });
  // A failed native call leaves the cached value alone, so the getter keeps reporting the last
  // accepted tooltip.
  if (r) {
    std::lock_guard lock(core_->mu);
    core_->tooltip = tooltip;
  }
  return r;
}

Result<void> TrayIcon::set_title(std::optional<std::string> title) const {
  auto r = on_tray(core_, [&](NativeTray& n) { return n.set_title(title); });
  if (r) {
    std::lock_guard lock(core_->mu);
    core_->title = title;
  }
  return r;
}

Result<void> TrayIcon::set_icon(std::optional<RgbaImage> icon) const {
  if (icon && !icon_consistent(*icon)) return fail("tray icon image size does not match");
  return on_tray(core_, [&](NativeTray& n) { return n.set_icon(icon); });
}

std::optional<std::filesystem::path> TrayIcon::icon_file() const {
  // Stays empty when the icon is gone as well, since the error is dropped.
  std::optional<std::filesystem::path> out;
  (void)on_tray(core_, [&](NativeTray& n) -> Result<void> {
    out = n.icon_file();
    return {};
  });
  return out;
}

Result<void> TrayIcon::activate_item(const std::string& id) const {
  return on_tray(core_, [&](NativeTray& n) { return n.activate_item(id); });
}

Result<void> TrayIcon::set_menu(std::optional<Menu> menu) const {
  // Without a menu the native side receives a null node.
  auto r = on_tray(core_, [&](NativeTray& n) { return n.set_menu(menu ? menu->node() : nullptr); });
  if (r) {
    std::lock_guard lock(core_->mu);
    core_->menu = menu;
  }
  return r;
}

std::optional<std::string> TrayIcon::tooltip() const {
  std::lock_guard lock(core_->mu);
  return core_->tooltip;
}

std::optional<std::string> TrayIcon::title() const {
  std::lock_guard lock(core_->mu);
  return core_->title;
}

std::optional<Menu> TrayIcon::menu() const {
  std::lock_guard lock(core_->mu);
  return core_->menu;
}

TrayIconBuilder::TrayIconBuilder(std::string id) : id_(std::move(id)) {}

TrayIconBuilder& TrayIconBuilder::icon(RgbaImage icon) {
  icon_ = std::move(icon);
  return *this;
}

TrayIconBuilder& TrayIconBuilder::tooltip(std::string tooltip) {
  tooltip_ = std::move(tooltip);
  return *this;
}

TrayIconBuilder& TrayIconBuilder::menu(Menu menu) {
  menu_ = std::move(menu);
  return *this;
}

TrayIconBuilder& TrayIconBuilder::on_menu_event(MenuEventHandler handler) {
  on_menu_ = std::move(handler);
  return *this;
}

Result<TrayIcon> TrayIconBuilder::build(const App& app) {
  if (id_.empty()) return fail("a tray icon needs an id");
  if (icon_ && !icon_consistent(*icon_)) return fail("tray icon image size does not match");
  // Menu entries are tied to the domain of the app that made them, so a foreign menu is refused
  // before anything is created.
  if (menu_ && menu_->node()->domain != app.core()->menu_domain()) {
    return fail("the tray menu belongs to another app");
  }
  auto t =
      app.core()->add_tray(id_, TraySpec{id_, icon_, tooltip_, menu_ ? menu_->node() : nullptr});
  if (!t) return fail(t.error());
  // Done last, so a failed build leaves the app's current menu handler in place, as does a builder
  // without one.
  if (on_menu_) app.on_menu_event(on_menu_);
  return TrayIcon(*t);
}

std::optional<TrayIcon> tray_by_id(const App& app, std::string_view id) {
  if (auto t = app.core()->tray(id)) return TrayIcon(t);
  return std::nullopt;
}

}  // namespace corvane::framework
