#include "corvane/shell/updater/updater_services.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "corvane/framework/app.h"
#include "corvane/framework/menu.h"
#include "corvane/framework/webview_window.h"

namespace corvane::desktop {

// The updater lands later; until then no `UpdaterState` is registered.
void setup_updater_state(framework::App&, UpdaterHooks) {}

// The updater registers its state when it lands; until then no update is ever offered.
std::optional<UpdatePhase> current_update_phase(const UpdaterState&) { return std::nullopt; }

// The update loops land with the updater; with no `UpdaterState` there is nothing to start.
void start_update_checks_once(framework::App&) {}

// The install at quit lands with the updater; with no `UpdaterState` nothing is ever staged.
void install_update_at_quit(framework::App&) {}

namespace {

Result<nlohmann::json> needs_updater(const framework::App& app) {
  if (!app.try_state<UpdaterState>()) return fail("the updater is not running");
  // The updater's bodies land with the updater, which is what registers the state.
  return fail("the updater is not running");
}

}  // namespace

Result<framework::MenuEntry> build_updater_menu(const framework::App& app,
                                                const framework::Menu& menu, const LogFn& log) {
  std::optional<framework::MenuEntry> help;
  for (const auto& entry : menu.items()) {
    if (entry.id() == framework::kHelpMenuId) help = entry;
  }
  if (!help || help->kind() != framework::MenuEntryKind::Submenu) {
    return fail("the menu bar has no Help menu");
  }
  auto item = framework::MenuEntry::item(app, "updater-app-menu", "Check for Updates\u2026", true,
                                         std::nullopt);
  if (!item) return item;
  auto sep = framework::MenuEntry::separator(app);
  if (!sep) return fail(sep.error());
  if (auto r = help->insert(*item, 0); !r) return fail(r.error());
  if (auto r = help->insert(*sep, 1); !r) return fail(r.error());
  std::string texts;
  if (auto entries = help->items()) {
    for (const auto& e : *entries) {
      if (!texts.empty()) texts += ", ";
      texts += e.kind() == framework::MenuEntryKind::Separator ? "-" : e.text();
    }
  }
  log(fmt::format("app menu {}: [{}]", help->text(), texts));
  return item;
}

// The dialog belongs to the updater; without `UpdaterState` there is nothing to open.
void open_update_dialog(const framework::App&) {}

// The preview opens the updater's dialog, which lands with the updater.
void test_update_dialog_hook(const framework::App&) {}

Result<nlohmann::json> update_now(const framework::App& app) { return needs_updater(app); }
Result<nlohmann::json> agents_busy(const framework::App& app) { return needs_updater(app); }
Result<nlohmann::json> update_status(const framework::App&) { return nullptr; }
Result<nlohmann::json> set_auto_update(const framework::App& app, bool) {
  return needs_updater(app);
}
Result<nlohmann::json> download_update(const framework::App& app) { return needs_updater(app); }
Result<nlohmann::json> restart_to_update(const framework::App& app) { return needs_updater(app); }
Result<nlohmann::json> restart_to_update_when_idle(const framework::App& app) {
  return needs_updater(app);
}

Result<nlohmann::json> fit_update_dialog(const framework::WebviewWindow& window, double height,
                                         double viewport) {
  if (!std::isfinite(height) || !(height > 0) || !std::isfinite(viewport)) {
    return fail("bad height");
  }
  static std::mutex mu;
  static std::optional<double> title_bar;
  double bar = 0;
  {
    std::lock_guard lock(mu);
    if (!title_bar) {
      double outer = 210;
      auto size = window.outer_size();
      auto scale = window.scale_factor();
      if (size && scale && *scale > 0) outer = size->height / *scale;
      const double measured = outer - viewport;
      title_bar = measured >= 0 && measured <= 80 ? measured : 0;
    }
    bar = *title_bar;
  }
  if (auto r =
          window.set_size(framework::Size::in_logical(540, std::clamp(height + bar, 120.0, 560.0)));
      !r) {
    return fail(r.error().message);
  }
  (void)window.show();
  return nullptr;
}

// Without `UpdaterState` no check can start; the dialog itself lands with the updater.
Result<nlohmann::json> show_update_dialog(const framework::App&) { return nullptr; }
Result<nlohmann::json> update_dialog_state(const framework::App& app) { return needs_updater(app); }
Result<nlohmann::json> skip_update_version(const framework::App& app) { return needs_updater(app); }
Result<nlohmann::json> close_update_dialog(const framework::App& app) {
  if (auto window = app.get_webview_window("update")) (void)window->close();
  return nullptr;
}
Result<nlohmann::json> cancel_auto_install(const framework::App& app) { return needs_updater(app); }
Result<nlohmann::json> install_update_on_quit(const framework::App& app) {
  return needs_updater(app);
}
// Stored in the update state, which exists only once the updater lands.
Result<nlohmann::json> report_desktop_activity(const framework::App&, const DashboardActivity&) {
  return nullptr;
}

}  // namespace corvane::desktop
