/*
 * Builds, feeds, places and shows the update dialog, and falls back to a desktop notification when
 * the window cannot be built. spawn_update_dialog is the way in: its task either calls
 * build_update_window or refreshes the window that already exists. Two atomics steer the showing:
 * dialog_opened_by_user decides about focus, and dialog_shown records that the window, built
 * hidden, may appear. The page is sent a JSON snapshot from build_update_dialog_view, put together
 * from state behind several mutexes.
 */
#include "corvane/shell/updater/update_dialog.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "corvane/framework/app.h"
#include "corvane/framework/context.h"
#include "corvane/framework/notification.h"
#include "corvane/framework/webview_window.h"
#include "corvane/log_redaction/redact.h"
#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/updater/safe_moment.h"
#include "corvane/shell/window/page_permissions.h"

namespace corvane::desktop {
namespace {
using namespace std::chrono_literals;
using log_redaction::version_label;

Clock& clock_of(const UpdaterState& state) {
  return state.deps.clock ? *state.deps.clock : system_clock();
}

void log_line(const UpdaterState& state, const std::string& line) {
  if (state.deps.log) state.deps.log(line);
}

bool test_launch(const UpdaterState& state) {
  return state.deps.env && state.deps.env("CORVANE_DESKTOP_PORT").has_value();
}

std::optional<std::int32_t> parse_i32(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character it cannot use, so the end must be checked:
  // "12px" is refused rather than read as 12. A value outside 32 bits is refused through ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void on_update_window_event(const framework::App& app, framework::WindowEvent& event) {
  if (event.kind != framework::WindowEvent::Kind::CloseRequested) return;
  auto state = app.try_state<UpdaterState>();
  if (!state) return;
  // Closing during the countdown counts as user activity, recorded before the restart is stopped.
  // The inner block frees activity_mu first, so stop_auto_restart is not entered with it held.
  if (offered_phase(*state) == UpdatePhase::Restarting) {
    {
      std::lock_guard lock(state->activity_mu);
      state->activity.last_active = clock_of(*state).now();
    }
    (void)stop_auto_restart(app, *state, "cancelled (dialog closed)", true);
    return;
  }
  defer_install_to_quit(app, *state);
}

}  // namespace

// The four locks are taken one after another and never nested, so no lock order has to be kept.
// The price is that the values may come from slightly different moments.
nlohmann::ordered_json build_update_dialog_view(const framework::App& app,
                                                const UpdaterState& state) {
  std::optional<OfferedUpdate> offer;
  {
    std::lock_guard lock(state.offer_mu);
    offer = state.offer;
  }
  CheckOutcome outcome;
  {
    std::lock_guard lock(state.outcome_mu);
    outcome = state.check_outcome;
  }
  bool auto_update;
  {
    std::lock_guard lock(state.settings_mu);
    auto_update = state.settings.auto_update;
  }
  std::int64_t seconds_left = 0;
  {
    std::lock_guard lock(state.activity_mu);
    if (offer && offer->phase == UpdatePhase::Restarting && state.activity.notice_started) {
      const auto passed = clock_of(state).now() - *state.activity.notice_started;
      // Rounded up to whole seconds: 3.2 s into the notice leaves 6800 ms, and (6800 + 999) / 1000
      // shows 7. The display thus reaches 0 only when the ten seconds are over.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(10s - passed);
      seconds_left = left.count() > 0 ? (left.count() + 999) / 1000 : 0;
    }
  }
  // An offer outranks the outcome of a check, so a failed check does not hide an update already
  // found. Without an offer, None and Checking both show as "checking".
  std::string view = "checking";
  if (offer) {
    view = phase_name(offer->phase);
  } else if (outcome == CheckOutcome::UpToDate) {
    view = "upToDate";
  } else if (outcome == CheckOutcome::CheckFailed) {
    view = "checkFailed";
  }
  const std::string current = offer ? offer->release.current_version : app.config().version;
  return {
      {"view", view},
      {"version", offer ? nlohmann::ordered_json(version_label(offer->release.version)) : nullptr},
      {"currentVersion", version_label(current)},
      {"notes", offer && offer->release.notes ? nlohmann::ordered_json(*offer->release.notes)
                                              : nlohmann::ordered_json(nullptr)},
      {"percent", offer ? offer->percent : 0},
      {"autoUpdate", auto_update},
      {"failure", offer && offer->failure ? nlohmann::ordered_json(*offer->failure)
                                          : nlohmann::ordered_json(nullptr)},
      {"secondsLeft", seconds_left}};
}

void emit_update_dialog(const framework::App& app, const UpdaterState& state) {
  auto window = get_webview_window(app, "update");
  if (!window) return;
  (void)window->emit("corvane://update-dialog", build_update_dialog_view(app, state));
}

void spawn_update_dialog(const framework::App& app, std::shared_ptr<UpdaterState> state,
                         bool by_user) {
  // Has to precede the spawn, because build_update_window and show_update_window read the flag
  // inside the task.
  state->dialog_opened_by_user.store(by_user);
  spawn_app_task(
      app, "update dialog",
      [app, state](std::stop_token) {
        auto window = get_webview_window(app, "update");
        if (!window) return build_update_window(app, state, "update.html");
        emit_update_dialog(app, *state);
        // While dialog_shown is false the window is still waiting for its height, and showing it
        // here would reveal it at its provisional size.
        if (state->dialog_shown.load()) {
          (void)window->unminimize();
          show_update_window(*state, *window);
        }
      },
      [state](std::string_view line) { log_line(*state, std::string(line)); });
}

void build_update_window(const framework::App& app, std::shared_ptr<UpdaterState> state,
                         const std::string& page) {
  state->dialog_shown.store(false);
  const bool focus = state->dialog_opened_by_user.load() && !test_launch(*state);
  // 540 by 210 recurs in place_update_dialog, which centres with a width of 540, and in the size
  // wait below, which passes 210; change them together.
  auto window = framework::WebviewWindowBuilder(app, "update", page)
                    .title("Software Update")
                    .inner_size(540, 210)
                    .visible(false)
                    .focused(focus)
                    .theme(update_dialog_theme(state->deps.env))
                    .on_permission_request(on_permission_request)
                    .build();
  if (!window) {
    log_line(*state, fmt::format("update dialog not opened: {}", window.error().message));
    // The offer still reaches the user, through the desktop's notifications.
    std::optional<OfferedUpdate> offer;
    {
      std::lock_guard lock(state->offer_mu);
      offer = state->offer;
    }
    if (auto body = update_notification_text(offer)) {
      auto notifications = framework::notifications(app);
      auto shown = notifications ? notifications->show(state->deps.product_name, *body)
                                 : Result<void>(fail(notifications.error()));
      if (!shown) log_line(*state, fmt::format("notification failed: {}", shown.error().message));
    }
    return;
  }
  (void)window->remove_menu();
  window->on_window_event([app](const framework::WebviewWindow&, framework::WindowEvent& e) {
    on_update_window_event(app, e);
  });
  spawn_app_task(
      app, "update dialog size wait",
      [app, state, w = *window](std::stop_token stop) {
        if (!clock_of(*state).wait_for(1500ms, stop)) return;
        // The exchange lets a single caller claim the first showing: if the flag was already set,
        // this task must neither move the window nor show it again.
        if (state->dialog_shown.exchange(true)) return;
        log_line(*state, "update dialog did not size itself; showing it as built");
        place_update_dialog(app, *state, w, 210);
        show_update_window(*state, w);
      },
      [state](std::string_view line) { log_line(*state, std::string(line)); });
}

std::optional<framework::Theme> update_dialog_theme(const platform::EnvLookup& env) {
  if (!env || !env("CORVANE_DESKTOP_PORT")) return std::nullopt;
  // An exact match: a text that is not valid UTF-8 can never equal either word.
  auto value = env("CORVANE_DESKTOP_TEST_THEME");
  if (value == "light") return framework::Theme::Light;
  if (value == "dark") return framework::Theme::Dark;
  return std::nullopt;
}

std::optional<std::string> update_notification_text(const std::optional<OfferedUpdate>& offer) {
  if (!offer) return std::nullopt;
  const std::string label = version_label(offer->release.version);
  switch (offer->phase) {
    case UpdatePhase::Available:
      return fmt::format("Corvane {} is available. Choose Download Update in the Corvane menu.",
                         label);
    case UpdatePhase::Ready:
      return fmt::format(
          "Corvane {} is ready. Choose Install Update in the Corvane menu, or it installs when you "
          "quit.",
          label);
    default:
      return std::nullopt;
  }
}

// Tries the test position, then the main window, then the current screen, and leaves the window
// where it is if none can be had. height is in logical units, like the 540, while the positions
// are physical.
void place_update_dialog(const framework::App& app, const UpdaterState& state,
                         const framework::WebviewWindow& window, double height) {
  if (test_launch(state)) {
    if (auto pos = state.deps.env("CORVANE_DESKTOP_TEST_DIALOG_POSITION")) {
      auto comma = pos->find(',');
      if (comma != std::string::npos) {
        auto rest = std::string_view(*pos).substr(comma + 1);
        auto x = parse_i32(std::string_view(*pos).substr(0, comma));
        // A further comma ends y, so "100,200,9" gives 100 and 200. If either number fails to
        // parse, the normal placement below applies.
        auto y = parse_i32(rest.substr(0, rest.find(',')));
        if (x && y) {
          (void)window.set_position(framework::Position::physical(*x, *y));
          return;
        }
      }
    }
  }
  auto main = get_webview_window(app, "main");
  if (main) {
    auto visible = main->is_visible();
    auto minimized = main->is_minimized();
    auto pos = main->outer_position();
    auto size = main->outer_size();
    // A hidden or minimised main window is no place to centre on, and a failed query counts the
    // same.
    if (visible && *visible && minimized && !*minimized && pos && size) {
      auto scale = window.scale_factor();
      const double s = scale && *scale > 0 ? *scale : 1;
      // Half the spare room, never negative, so a dialog wider than the main window starts at its
      // left edge. With a main width of 1600 and scale 2, 1600 - 1080 leaves 520, hence an offset
      // of 260; a width of 800 leaves -280, hence 0.
      auto half = [](double d) {
        d = std::round(d / 2);
        return d < 0 ? 0.0 : std::min(d, 2147483647.0);
      };
      const double x = pos->x + half(size->width - 540 * s);
      const double y = pos->y + half(size->height - height * s);
      (void)window.set_position(framework::Position::physical(x, y));
      return;
    }
  }
  // Otherwise the centre of the window's screen.
  auto monitor = window.current_monitor();
  auto own = window.outer_size();
  // The query can fail or find no monitor, hence both tests. A window larger than the screen is
  // pinned to the screen's top left corner by the max with 0.
  if (monitor && *monitor && own) {
    const auto& m = **monitor;
    (void)window.set_position(framework::Position::physical(
        m.position.x + std::max(0.0, std::round((m.size.width - own->width) / 2)),
        m.position.y + std::max(0.0, std::round((m.size.height - own->height) / 2))));
  }
}

void show_update_window(const UpdaterState& state, const framework::WebviewWindow& window) {
  (void)window.show();
  if (state.dialog_opened_by_user.load() && !test_launch(state)) (void)window.set_focus();
}

}  // namespace corvane::desktop
