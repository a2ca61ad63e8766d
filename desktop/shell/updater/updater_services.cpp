/*
 * Builds the updater's shared state, registers it with the application, and carries out the
 * commands that the pages, menus and quit path send to it. The state exists only after
 * setup_updater_state succeeds; later calls look it up from the app, and those that need it fail
 * with a message when it is absent. Commands typically copy what they need under one lock, release
 * it, and then log, start work, or update menus and windows. Checks, downloads and restarts are
 * handed on to the updater's other functions, with the offer's phase deciding which requests are
 * accepted.
 */
#include "corvane/shell/updater/updater_services.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "corvane/common/utf8.h"
#include "corvane/framework/app.h"
#include "corvane/framework/context.h"
#include "corvane/framework/menu.h"
#include "corvane/framework/webview_window.h"
#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/core/backend_state.h"
#include "corvane/shell/updater/safe_moment.h"
#include "corvane/shell/updater/update_check.h"
#include "corvane/shell/updater/update_dialog.h"
#include "corvane/shell/updater/update_files.h"
#include "corvane/shell/updater/update_threads.h"

namespace corvane::desktop {
namespace fs = std::filesystem;

namespace {

// The installation is the folder holding the running program.
framework::updater::InstallLayout running_install_layout() {
  framework::updater::InstallLayout layout;
  std::error_code ec;
  // When the link cannot be read the layout stays as constructed; setup_updater_state tests
  // install_dir for empty before it touches the disk.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    layout.install_dir = exe.parent_path();
    layout.executable = exe.filename().string();
  }
  return layout;
}

// Null when make_updater_state failed, because setup then returns before it registers a state.
std::shared_ptr<UpdaterState> state_of(const framework::App& app) {
  return app.try_state<UpdaterState>();
}

void log_line(const UpdaterState& state, const std::string& line) {
  if (state.deps.log) state.deps.log(line);
}

void start_manual_check(const framework::App& app, std::shared_ptr<UpdaterState> state) {
  {
    // The outcome becomes Checking before the task is spawned, so a dialog opened right after this
    // call does not find the result of an earlier check.
    std::lock_guard lock(state->outcome_mu);
    state->check_outcome = CheckOutcome::Checking;
  }
  spawn_app_task(
      app, "manual update check",
      [app, state](std::stop_token) { (void)check_for_update(app, state, true); },
      [state](std::string_view line) { log_line(*state, std::string(line)); });
}

// Takes a copy of the settings made under settings_mu, so the file is written with no lock held.
// Success is a null JSON value, which callers can return as their own answer.
Result<nlohmann::json> save_settings(const UpdaterState& state, const UpdateSettings& settings) {
  if (auto r = save_update_settings(state.deps.data_dir, settings); !r) {
    log_line(state, fmt::format("could not save the update settings: {}", r.error().message));
    return fail(fmt::format("could not save the setting: {}", r.error().message));
  }
  return nullptr;
}

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : "None";
}

}  // namespace

Result<std::shared_ptr<UpdaterState>> make_updater_state(const framework::App& app,
                                                         UpdaterDeps deps) {
  // The menu item is made before deps is moved into the state, so the failure path can still log
  // through deps.log and no half-built state is left.
  auto item =
      framework::MenuEntry::item(app, "updater-install", "Restart to Update", true, std::nullopt);
  if (!item) {
    if (deps.log) {
      deps.log(fmt::format("updater disabled: could not create its menu item: {}",
                           item.error().message));
    }
    return fail(item.error());
  }
  auto state = std::make_shared<UpdaterState>(std::move(deps));
  state->install_item = *item;
  state->settings = load_update_settings(state->deps.data_dir);
  state->activity.last_active = (state->deps.clock ? *state->deps.clock : system_clock()).now();
  // The hooks look the state up when called instead of capturing it: a shared_ptr to the state
  // stored inside that same state would be a cycle and never be freed.
  state->ui.spawn_update_dialog = [](const framework::App& a, bool by_user) {
    if (auto s = a.try_state<UpdaterState>()) spawn_update_dialog(a, s, by_user);
  };
  state->ui.emit_update_dialog = [](const framework::App& a) {
    if (auto s = a.try_state<UpdaterState>()) emit_update_dialog(a, *s);
  };
  state->ui.restart_when_idle = [](const framework::App& a) {
    if (auto s = a.try_state<UpdaterState>()) restart_when_idle(a, s);
  };
  log_line(*state, fmt::format("update settings: automatic updates {}, skipped version {}",
                               state->settings.auto_update ? "on" : "off",
                               debug_optional(state->settings.skipped_version)));
  return state;
}

void setup_updater_state(framework::App& app, UpdaterHooks hooks) {
  UpdaterDeps deps;
  deps.data_dir = hooks.data_dir;
  deps.log = hooks.log;
  deps.clock = hooks.clock;
  deps.env = hooks.env ? hooks.env : platform::process_env;
  deps.product_name = app.config().product_name;
  deps.current_version = app.config().version;
  deps.plugins = app.context().plugins;
  deps.tray_icon = hooks.tray_icon;
  deps.tray_menu = hooks.tray_menu;
  deps.app_menu_item = hooks.app_menu_item;
  deps.stop_backend_hook = hooks.stop_backend;
  deps.updating_page_hook = hooks.show_updating_page;
  deps.activity_probe = hooks.busy_probe;
  // The app is captured by value, since these callbacks outlive this function's reference
  // parameter.
  deps.backend_port = [app] { return app_backend_port(app); };
  deps.launch_secret = [app] { return app_launch_secret(app); };
  deps.install_layout = running_install_layout();
  deps.relaunch = [app] { app.relaunch(); };
  auto state = make_updater_state(app, std::move(deps));
  // Without a state nothing is registered, and the application runs on with its updater commands
  // answering that the updater is not running.
  if (!state) return;
  // This run comes from the new installation: the one it replaced is no longer needed.
  if (!(*state)->deps.install_layout.install_dir.empty()) {
    std::error_code ec;
    const auto previous =
        framework::updater::previous_installation((*state)->deps.install_layout.install_dir);
    // On an error remove_all returns the largest uintmax_t, which also passes the "> 0" test, so
    // ec has to be checked before the removal is logged. A failed removal does not stop the setup.
    if (fs::exists(previous, ec) && fs::remove_all(previous, ec) > 0 && !ec) {
      log_line(**state, fmt::format("removed the previous installation {}", previous.string()));
    }
  }
  app.manage_shared(*state);
}

std::optional<UpdatePhase> current_update_phase(const UpdaterState& state) {
  return offered_phase(state);
}

void start_update_checks_once(framework::App& app) {
  auto state = state_of(app);
  if (!state) return;
  // A failed start is only logged and the callable returns normally, so call_once counts it as
  // done and later calls do not try again.
  std::call_once(state->checks_started, [&] {
    Clock& clock = state->deps.clock ? *state->deps.clock : system_clock();
    UpdateLoopOps ops;
    ops.check_for_update = [app, state] { return check_for_update(app, state, false); };
    ops.safe_restart_check = [app, state] { safe_restart_check(app, state); };
    if (auto started =
            start_update_threads(ops, update_intervals(state->deps.env), clock, *app_tasks(app));
        !started) {
      log_line(*state, started.error().message);
    }
  });
}

void install_update_at_quit(framework::App& app) {
  auto state = state_of(app);
  if (!state) return;
  install_update_at_quit_with(app, *state);
}

namespace {

Result<std::shared_ptr<UpdaterState>> needs_updater(const framework::App& app) {
  auto state = state_of(app);
  if (!state) return fail("the updater is not running");
  return state;
}

}  // namespace

// Puts the check item and a separator at the top of the Help menu and returns the item, so the
// caller can keep the handle and change its text later. Fails when the menu bar has no entry with
// the Help id or that entry is not a submenu.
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
  // Position 0 and then 1 keeps the item above its separator, with the entries that were there
  // before following both.
  if (auto r = help->insert(*item, 0); !r) return fail(r.error());
  if (auto r = help->insert(*sep, 1); !r) return fail(r.error());
  std::string texts;
  // The entries are read back from the menu, so the log shows the real order; if they cannot be
  // read, the list is logged empty and the call still succeeds.
  if (auto entries = help->items()) {
    for (const auto& e : *entries) {
      if (!texts.empty()) texts += ", ";
      texts += e.kind() == framework::MenuEntryKind::Separator ? "-" : e.text();
    }
  }
  log(fmt::format("app menu {}: [{}]", help->text(), texts));
  return item;
}

void open_update_dialog(const framework::App& app) {
  auto state = state_of(app);
  if (!state) return;
  // The click is use of the shell: a running notice stops, and none starts for a while.
  {
    const auto now = (state->deps.clock ? *state->deps.clock : system_clock()).now();
    std::lock_guard lock(state->activity_mu);
    state->activity.last_active = now;
  }
  // With no offer to show, a check starts first, so the outcome already reads Checking when the
  // window is spawned.
  if (!offered_phase(*state)) start_manual_check(app, state);
  if (state->ui.spawn_update_dialog) state->ui.spawn_update_dialog(app, true);
}

// Does nothing unless both environment variables are set and the value is valid UTF-8. The value
// "check" takes the same path as a user's click; other values go to the page as its preview
// parameter.
void test_update_dialog_hook(const framework::App& app) {
  auto state = state_of(app);
  if (!state || !state->deps.env) return;
  auto value = state->deps.env("CORVANE_DESKTOP_TEST_UPDATE_DIALOG");
  if (!value || !utf8::is_valid(*value) || !state->deps.env("CORVANE_DESKTOP_PORT")) return;
  log_line(*state, fmt::format("test: update dialog \"{}\"", *value));
  if (*value == "check") return open_update_dialog(app);
  build_update_window(app, state, "update.html?preview=" + *value);
}

// Moves the update on by one step, chosen from the current phase: no offer starts a check,
// Available or Failed starts a download, and Ready with a staged file waits for an idle moment.
// Ready without a staged file downloads again. In the remaining phases work is already under way,
// so only the status is sent.
Result<nlohmann::json> update_now(const framework::App& app) {
  auto state = needs_updater(app);
  if (!state) return fail(state.error());
  auto& s = **state;
  // Set before the offer is read, so the wish to install is on record for a check or download that
  // is already running as well as for one started below.
  s.install_when_ready.store(true);
  std::optional<UpdatePhase> phase;
  bool staged = false;
  {
    // Phase and staged path are read under one lock so they describe the same offer; the lock is
    // released before any action starts.
    std::lock_guard lock(s.offer_mu);
    if (s.offer) {
      phase = s.offer->phase;
      staged = s.offer->staged_path.has_value();
    }
  }
  const char* action = "UnderWay";
  if (!phase) {
    action = "Check";
  } else if (*phase == UpdatePhase::Available || *phase == UpdatePhase::Failed ||
             (*phase == UpdatePhase::Ready && !staged)) {
    action = "Download";
  } else if (*phase == UpdatePhase::Ready) {
    action = "InstallWhenIdle";
  }
  log_line(s, fmt::format("update now requested: {}", action));
  if (std::string_view(action) == "Check") {
    start_manual_check(app, *state);
  } else if (std::string_view(action) == "Download") {
    start_update_download(app, s);
  } else if (std::string_view(action) == "InstallWhenIdle") {
    restart_when_idle(app, *state);
  }
  emit_update_status(app, s);
  return nullptr;
}

// Answers true when active_agent_work counts at least one.
Result<nlohmann::json> agents_busy(const framework::App& app) {
  auto state = needs_updater(app);
  if (!state) return fail(state.error());
  return active_agent_work(**state) > 0;
}

// Having no updater is not an error here: the answer is null, the same as for a state without an
// offer.
Result<nlohmann::ordered_json> update_status(const framework::App& app) {
  auto state = state_of(app);
  if (!state) return nullptr;
  return build_update_status(*state);
}

// The setting changes in memory first and is then saved from a copy. If saving fails, the error is
// returned before a status is emitted, and the new value stays in force for this run.
Result<nlohmann::json> set_auto_update(const framework::App& app, bool enabled) {
  auto state = needs_updater(app);
  if (!state) return fail(state.error());
  auto& s = **state;
  UpdateSettings copy;
  {
    std::lock_guard lock(s.settings_mu);
    s.settings.auto_update = enabled;
    copy = s.settings;
  }
  log_line(s, fmt::format("automatic updates turned {}", enabled ? "on" : "off"));
  // The window is closed only when stop_auto_restart returns true, so turning the setting off
  // otherwise leaves an open dialog alone.
  if (!enabled && stop_auto_restart(app, s, "automatic updates turned off", false)) {
    close_update_window(app);
  }
  auto saved = save_settings(s, copy);
  if (!saved) return saved;
  emit_update_status(app, s);
  return nullptr;
}

Result<nlohmann::json> download_update(const framework::App& app) {
  auto state = needs_updater(app);
  if (!state) return fail(state.error());
  auto phase = offered_phase(**state);
  // An empty optional differs from both phases, so having no offer is refused here too. Failed is
  // accepted so that a download can be retried.
  if (phase != UpdatePhase::Available && phase != UpdatePhase::Failed) {
    return fail("no update to download");
  }
  log_line(**state, "download requested from the update dialog");
  start_update_download(app, **state);
  return nullptr;
}

namespace {
// Waiting and Restarting count as ready, so a user whose update waits for an idle moment can still
// ask for the restart at once. No offer gives false, because an empty optional equals none of the
// phases.
bool is_ready_phase(std::optional<UpdatePhase> p) {
  return p == UpdatePhase::Ready || p == UpdatePhase::Waiting || p == UpdatePhase::Restarting;
}
}  // namespace

Result<nlohmann::json> restart_to_update(const framework::App& app) {
  auto state = needs_updater(app);
  if (!state) return fail(state.error());
  if (!is_ready_phase(offered_phase(**state))) return fail("no update is ready");
  log_line(**state, "restart_to_update requested");
  restart_to_install(app, *state);
  return nullptr;
}

Result<nlohmann::json> restart_to_update_when_idle(const framework::App& app) {
  auto state = needs_updater(app);
  if (!state) return fail(state.error());
  if (!is_ready_phase(offered_phase(**state))) return fail("no update is ready");
  log_line(**state, "restart_to_update_when_idle requested");
  restart_when_idle(app, *state);
  return nullptr;
}
// Sizes the dialog to the content height the page reports, plus the title bar, and shows it at the
// first report. Since the window cannot be fitted before its page has been laid out, showing it is
// left to this call.
Result<nlohmann::json> fit_update_dialog(const framework::WebviewWindow& window, double height,
                                         double viewport) {
  // Rejects NaN, infinity and heights of zero or less before they can reach the arithmetic and the
  // clamp below.
  if (!std::isfinite(height) || !(height > 0) || !std::isfinite(viewport)) {
    return fail("bad height");
  }
  auto measure = [&] {
    double outer = 210;
    auto size = window.outer_size();
    auto scale = window.scale_factor();
    // Dividing by the scale gives logical units, like the page's own numbers: an outer height of
    // 360 at scale 1.5 is 240, and with a viewport of 210 the title bar is 30. If size or scale is
    // unavailable, 210 stands in for the outer height.
    if (size && scale && *scale > 0) outer = size->height / *scale;
    const double measured = outer - viewport;
    // A difference outside 0 to 80 is not taken for a title bar and counts as 0.
    return measured >= 0 && measured <= 80 ? measured : 0;
  };
  // Measured once per application; without an updater state, at every fit.
  double bar = 0;
  if (auto state = state_of(window.app())) {
    std::lock_guard lock(state->title_bar_mu);
    // The first result is kept, even a 0, so later fits use the same bar height while the window
    // changes size.
    if (!state->title_bar) state->title_bar = measure();
    bar = *state->title_bar;
  } else {
    bar = measure();
  }
  auto state = window.app().try_state<UpdaterState>();
  // The exchange returns the old value, so of several reports only the first after a reset of the
  // flag goes on to place and show the window.
  const bool was_shown = state ? state->dialog_shown.exchange(true) : false;
  if (state) {
    log_line(*state, fmt::format("update dialog sized: content {} + title bar {}", height, bar));
  }
  // Content of 300 with a bar of 30 gives 330; content of 700 is held at 560 and content of 50
  // with that bar is raised to 120.
  const double outer = std::clamp(height + bar, 120.0, 560.0);
  if (auto r = window.set_size(framework::Size::in_logical(540, outer)); !r) {
    return fail(r.error().message);
  }
  if (!state) {
    (void)window.show();
  } else if (!was_shown) {
    // Only the first report places the window, so a shown dialog keeps its corner.
    place_update_dialog(window.app(), *state, window, outer);
    show_update_window(*state, window);
    if (state->deps.env && state->deps.env("CORVANE_DESKTOP_PORT")) {
      place_update_dialog(window.app(), *state, window, outer);
    }
  }
  return nullptr;
}

Result<nlohmann::json> show_update_dialog(const framework::App& app) {
  open_update_dialog(app);
  return nullptr;
}

Result<nlohmann::ordered_json> update_dialog_state(const framework::App& app) {
  auto state = needs_updater(app);
  if (!state) return fail(state.error());
  return build_update_dialog_view(app, **state);
}

// Withdraws the offer, remembers its version as skipped and returns menus, tray and window to
// their state without an update. The locks are taken one after another, never nested. An update
// that is waiting to restart, restarting or installing can no longer be skipped, but one still
// downloading can.
Result<nlohmann::json> skip_update_version(const framework::App& app) {
  auto state = needs_updater(app);
  if (!state) return fail(state.error());
  auto& s = **state;
  std::string version;
  {
    std::lock_guard lock(s.offer_mu);
    if (!s.offer) return fail("no update to skip");
    const auto p = s.offer->phase;
    if (p == UpdatePhase::Waiting || p == UpdatePhase::Restarting || p == UpdatePhase::Installing) {
      return fail("the update is already being installed");
    }
    version = s.offer->release.version;
    // The offer is dropped under the same lock as the phase test, so an install cannot begin
    // between the two.
    s.offer.reset();
  }
  UpdateSettings copy;
  {
    std::lock_guard lock(s.settings_mu);
    // Surrounding whitespace is cut before the version is stored: " 2.1.0\n" becomes "2.1.0", and
    // a version of whitespace alone becomes an empty string.
    auto b = version.find_first_not_of(" \t\r\n");
    auto e = version.find_last_not_of(" \t\r\n");
    s.settings.skipped_version =
        b == std::string::npos ? std::string() : version.substr(b, e - b + 1);
    copy = s.settings;
  }
  log_line(s, fmt::format("version {} skipped", version));
  {
    std::lock_guard lock(s.deferred_mu);
    // A version the user skipped must not remain marked for installation at quit.
    s.deferred_version.reset();
  }
  remove_stale_staged_updates(s.deps.data_dir, std::nullopt, s.deps.log);
  // The exchange lets one caller alone remove the entries, and it clears the flag even when there
  // is no tray menu.
  if (s.install_item_shown.exchange(false) && s.deps.tray_menu) {
    if (s.install_item) (void)s.deps.tray_menu->remove(*s.install_item);
    std::optional<framework::MenuEntry> sep;
    {
      std::lock_guard lock(s.separator_mu);
      // The separator's handle is taken out under its lock and removed from the menu afterwards,
      // because menus are not touched with a lock held.
      sep = s.install_separator;
      s.install_separator.reset();
    }
    if (sep) (void)s.deps.tray_menu->remove(*sep);
  }
  set_updater_menu_text(s, "Check for Updates\u2026", true);
  set_tray_status(s, std::nullopt, s.deps.product_name);
  // A failed save does not cut the work short: the status goes out and the window closes first,
  // and the error is returned at the end.
  auto saved = save_settings(s, copy);
  emit_update_status(app, s);
  close_update_window(app);
  return saved;
}

Result<nlohmann::json> close_update_dialog(const framework::App& app) {
  close_update_window(app);
  return nullptr;
}

// Counts the click as use of the shell before it stops the pending restart, so the idle time is
// measured afresh from now. The window closes whether or not there was a restart to stop.
Result<nlohmann::json> cancel_auto_install(const framework::App& app) {
  auto state = needs_updater(app);
  if (!state) return fail(state.error());
  {
    const auto now = ((*state)->deps.clock ? *(*state)->deps.clock : system_clock()).now();
    std::lock_guard lock((*state)->activity_mu);
    (*state)->activity.last_active = now;
  }
  (void)stop_auto_restart(app, **state, "cancelled", true);
  close_update_window(app);
  return nullptr;
}

Result<nlohmann::json> install_update_on_quit(const framework::App& app) {
  auto state = needs_updater(app);
  if (!state) return fail(state.error());
  defer_install_to_quit(app, **state);
  close_update_window(app);
  return nullptr;
}

// Without an updater the report is dropped and the call still succeeds, so the dashboard can send
// reports without first asking whether an updater runs.
Result<nlohmann::json> report_desktop_activity(const framework::App& app,
                                               const DashboardActivity& activity) {
  if (auto state = state_of(app)) store_dashboard_activity(*state, activity);
  return nullptr;
}

}  // namespace corvane::desktop
