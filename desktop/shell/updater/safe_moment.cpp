/*
 * Decides when a staged update may restart the app, and carries a started restart through or takes
 * it back. The offer's phase is the hand-over point: a check moves it from Ready to Restarting and
 * spawns the notice watch, while a restart on idle moves it from Ready to Waiting and spawns a
 * poll. Both tasks look at the phase again on each round and quit quietly once something else has
 * changed it. The shared state has a separate mutex per area; the code here holds one at a time
 * and calls the log, the probe and the UI with none held.
 */
#include "corvane/shell/updater/safe_moment.h"

#include <chrono>

#include <fmt/format.h>

#include "corvane/framework/app.h"
#include "corvane/framework/webview_window.h"
#include "corvane/log_redaction/redact.h"
#include "corvane/shell/core/app_tasks.h"

namespace corvane::desktop {
namespace {
using namespace std::chrono_literals;
using log_redaction::version_label;

// Limits only the sending and modal flags of a report; the activity time taken from it does not
// expire.
constexpr auto kFreshReport = 60s;
constexpr auto kInUse = 120s;
constexpr auto kNotice = 10s;
constexpr auto kPostpone = 1800s;
constexpr auto kIdlePoll = 10s;
constexpr auto kIdleLimit = 14400s;

// Time points are stored in the state and compared later, so all of them have to come from this
// one clock.
Clock& clock_of(const UpdaterState& state) {
  return state.deps.clock ? *state.deps.clock : system_clock();
}

void log_line(const UpdaterState& state, const std::string& line) {
  if (state.deps.log) state.deps.log(line);
}

// A missing window and a failed visibility query both count as not visible, so the countdown will
// not restart behind a notice nobody can see.
bool update_window_visible(const framework::App& app) {
  auto w = get_webview_window(app, "update");
  if (!w) return false;
  auto visible = w->is_visible();
  return visible && *visible;
}

}  // namespace

const char* block_name(AutoInstallBlock block) {
  switch (block) {
    case AutoInstallBlock::Off:
      return "Off";
    case AutoInstallBlock::NothingReady:
      return "NothingReady";
    case AutoInstallBlock::Postponed:
      return "Postponed";
    case AutoInstallBlock::Sending:
      return "Sending";
    case AutoInstallBlock::ModalOpen:
      return "ModalOpen";
    case AutoInstallBlock::InUse:
      return "InUse";
    case AutoInstallBlock::AgentWorking:
      return "AgentWorking";
  }
  return "";
}

void store_dashboard_activity(UpdaterState& state, const DashboardActivity& report) {
  // Stamped with the time of receipt because the report gives idleness only as a number of seconds
  // before it.
  const auto now = clock_of(state).now();
  std::lock_guard lock(state.activity_mu);
  state.activity.last_report = report;
  state.activity.report_received = now;
}

ActivityReading read_dashboard_activity(const UpdaterState& state, Clock::TimePoint now) {
  std::lock_guard lock(state.activity_mu);
  const auto& a = state.activity;
  // Starts from the recorded activity; a report can only move it later, never back.
  ActivityReading out{a.last_active, false, false};
  if (!a.report_received) return out;
  const auto received = *a.report_received;
  // A report may arrive after the caller took `now`; it counts as fresh.
  const bool fresh = received > now || now - received <= kFreshReport;
  // A huge idleSeconds reaches back past the clock's origin: then it gives no instant at all
  // (the subtraction saturates instead of wrapping).
  const auto since_origin =
      std::chrono::duration_cast<std::chrono::seconds>(received.time_since_epoch());
  const std::uint64_t idle = a.last_report.idle_seconds;
  // The sign is tested first, since a negative count would turn into a huge unsigned number and
  // let any idle value through. The bound also keeps the cast to a signed value below in range.
  // With receipt at 1000 s, an idle of 30 gives 970 s, and an idle of 1001 gives nothing.
  if (since_origin.count() >= 0 && idle <= static_cast<std::uint64_t>(since_origin.count())) {
    const auto candidate = received - std::chrono::seconds(static_cast<std::int64_t>(idle));
    if (candidate > out.last_active) out.last_active = candidate;
  }
  // A 90 s old report with 10 s of idleness still puts the last activity 100 s ago, but its flags
  // are dropped.
  if (fresh) {
    out.sending = a.last_report.sending;
    out.modal_open = a.last_report.modal_open;
  }
  return out;
}

// Used by the idle wait only. The automatic path asks the probe itself, because there a failing
// probe must block the restart.
std::uint32_t active_agent_work(const UpdaterState& state) {
  if (!state.deps.activity_probe) return 0;
  auto r = state.deps.activity_probe();
  if (!r) {
    log_line(state, fmt::format("could not ask the backend for active work ({}); treating it as "
                                "idle",
                                r.error()));
    return 0;
  }
  log_line(state, fmt::format("active agent work before restart: {}", *r));
  return *r;
}

// Each value is copied out under its own lock, so together they are no single snapshot; the phase
// is therefore tested again before the restart is claimed.
void safe_restart_check(const framework::App& app, std::shared_ptr<UpdaterState> state) {
  Clock& clock = clock_of(*state);
  const auto now = clock.now();
  bool auto_update = false;
  {
    std::lock_guard lock(state->settings_mu);
    auto_update = state->settings.auto_update;
  }
  bool ready = false;
  {
    std::lock_guard lock(state->offer_mu);
    ready = state->offer && state->offer->phase == UpdatePhase::Ready &&
            state->offer->staged_path.has_value();
  }
  std::optional<Clock::TimePoint> postponed;
  {
    std::lock_guard lock(state->activity_mu);
    postponed = state->activity.postponed_until;
  }
  const auto activity = read_dashboard_activity(*state, now);

  // The first match wins and becomes the recorded reason. The probe comes last, so the backend is
  // asked only when nothing else blocks.
  std::optional<AutoInstallBlock> block;
  if (!auto_update) {
    block = AutoInstallBlock::Off;
  } else if (!ready) {
    block = AutoInstallBlock::NothingReady;
  } else if (postponed && now < *postponed) {
    block = AutoInstallBlock::Postponed;
  } else if (activity.sending) {
    block = AutoInstallBlock::Sending;
  } else if (activity.modal_open) {
    block = AutoInstallBlock::ModalOpen;
  } else if (activity.last_active > now || now - activity.last_active < kInUse) {
    // Activity 119 s ago blocks, exactly 120 s ago does not.
    block = AutoInstallBlock::InUse;
  } else {
    auto probe = state->deps.activity_probe ? state->deps.activity_probe()
                                            : std::expected<std::uint32_t, std::string>(0u);
    // A failed probe blocks just like a busy agent.
    if (!probe || *probe > 0) block = AutoInstallBlock::AgentWorking;
  }
  std::optional<AutoInstallBlock> previous;
  {
    std::lock_guard lock(state->activity_mu);
    // Swapping the reason lets an unchanged one stay silent: InUse, InUse, AgentWorking logs two
    // lines. Off and NothingReady are stored but not logged, so InUse after either is logged
    // again.
    previous = state->activity.last_block;
    state->activity.last_block = block;
  }
  if (block && *block != AutoInstallBlock::Off && *block != AutoInstallBlock::NothingReady &&
      previous != block) {
    log_line(*state, fmt::format("automatic install waits: {}", block_name(*block)));
  }
  if (block) return;

  std::string version;
  {
    std::lock_guard lock(state->offer_mu);
    // The offer may have changed while the probe ran. Testing and setting the phase under one lock
    // lets only one caller claim the restart.
    if (!state->offer || state->offer->phase != UpdatePhase::Ready) return;
    state->offer->phase = UpdatePhase::Restarting;
    version = state->offer->release.version;
  }
  // Has to be looked up before the dialog is spawned below; it decides whether a stopped notice
  // closes the window or leaves the user's own one open.
  const bool window_exists = get_webview_window(app, "update").has_value();
  const auto notice_start = clock.now();
  {
    std::lock_guard lock(state->activity_mu);
    // This start time also identifies the notice, so it is stored before the watch that compares
    // it is spawned.
    state->activity.notice_started = notice_start;
    state->activity.notice_opened_dialog = !window_exists;
  }
  log_line(*state,
           fmt::format("safe moment: restarting to install update {} after the notice", version));
  set_updater_menu_text(
      *state, fmt::format("Restarting to Update to {}\u2026", version_label(version)), true);
  emit_update_status(app, *state);
  if (state->ui.spawn_update_dialog) state->ui.spawn_update_dialog(app, false);
  spawn_app_task(
      app, "restart notice watch",
      [app, state, notice_start](std::stop_token stop) {
        restart_countdown_watch(app, state, notice_start, stop);
      },
      [state](std::string_view line) { log_line(*state, std::string(line)); });
}

void restart_countdown_watch(const framework::App& app, std::shared_ptr<UpdaterState> state,
                             Clock::TimePoint notice_start, std::stop_token stop_token) {
  Clock& clock = clock_of(*state);
  auto stop = [&](std::string_view reason, bool postpone) {
    if (stop_auto_restart(app, *state, reason, postpone)) close_update_window(app);
  };
  for (;;) {
    if (!clock.wait_for(1s, stop_token)) return;
    // Something else has already ended the restart, so there is nothing to take back.
    if (offered_phase(*state) != UpdatePhase::Restarting) return;
    {
      std::lock_guard lock(state->activity_mu);
      // The phase can be Restarting again for a newer notice; this watch must not count down for
      // that one.
      if (state->activity.notice_started != notice_start) return;
    }
    const auto now = clock.now();
    const auto activity = read_dashboard_activity(*state, now);
    // Any activity after the notice began ends it, without the 120 s rule. No postponement is
    // needed, as that activity itself blocks the next checks for a while.
    if (activity.last_active > notice_start || activity.sending || activity.modal_open) {
      return stop("Corvane is in use again", false);
    }
    if (now - notice_start >= kNotice) {
      // Postponed, because otherwise nothing would keep the next check from starting the same
      // unseen notice again.
      if (!update_window_visible(app)) return stop("the notice could not be shown", true);
      // Asked again because an agent may have started during the notice; a failed probe also stops
      // the restart.
      auto probe = state->deps.activity_probe ? state->deps.activity_probe()
                                              : std::expected<std::uint32_t, std::string>(0u);
      if (probe && *probe == 0) {
        log_line(*state, "restarting to install the update (automatic)");
        restart_to_install(app, state);
        return;
      }
      return stop("an agent started working", false);
    }
    if (state->ui.emit_update_dialog) state->ui.emit_update_dialog(app);
  }
}

bool stop_auto_restart(const framework::App& app, UpdaterState& state, std::string_view reason,
                       bool postpone) {
  std::string version;
  {
    std::lock_guard lock(state.offer_mu);
    // Makes a second stop harmless: it finds the phase already changed and returns false without
    // postponing or logging.
    if (!state.offer || state.offer->phase != UpdatePhase::Restarting) return false;
    state.offer->phase = UpdatePhase::Ready;
    version = state.offer->release.version;
  }
  bool opened = false;
  {
    const auto now = clock_of(state).now();
    std::lock_guard lock(state.activity_mu);
    state.activity.notice_started.reset();
    if (postpone) state.activity.postponed_until = now + kPostpone;
    // Read and then cleared, so the request to close the window is given once per notice.
    opened = state.activity.notice_opened_dialog;
    state.activity.notice_opened_dialog = false;
  }
  // The 30 minutes are spelled out here and have to follow `kPostpone`.
  log_line(state, fmt::format("restart to install update {} stopped: {}{}", version, reason,
                              postpone ? "; next try in 30 minutes at the earliest" : ""));
  set_updater_menu_text(state, fmt::format("Install Update {}\u2026", version_label(version)),
                        true);
  emit_update_status(app, state);
  return opened;
}

void restart_when_idle(const framework::App& app, std::shared_ptr<UpdaterState> state) {
  {
    std::lock_guard lock(state->offer_mu);
    if (!state->offer || state->offer->phase != UpdatePhase::Ready) return;
    // Waiting also keeps the automatic check away, which needs Ready and sees NothingReady
    // instead.
    state->offer->phase = UpdatePhase::Waiting;
  }
  set_updater_menu_text(*state, "Restarting When Agents Finish\u2026", true);
  emit_update_status(app, *state);
  log_line(*state, "waiting for agent work to finish before restarting");
  spawn_app_task(
      app, "restart when idle",
      [app, state](std::stop_token stop) { restart_when_idle_thread(app, state, stop); },
      [state](std::string_view line) { log_line(*state, std::string(line)); });
}

void restart_when_idle_thread(const framework::App& app, std::shared_ptr<UpdaterState> state,
                              std::stop_token stop) {
  Clock& clock = clock_of(*state);
  const auto deadline = clock.now() + kIdleLimit;
  for (bool first = true;; first = false) {
    // The first round polls at once, so idle agents cause no 10 s delay.
    if (!first && !clock.wait_for(kIdlePoll, stop)) return;
    // Tested before the probe, so once the limit is reached the agents are not asked again.
    if (clock.now() >= deadline) {
      log_line(*state, "still busy after the wait limit; update stays ready");
      {
        std::lock_guard lock(state->offer_mu);
        if (state->offer) state->offer->phase = UpdatePhase::Ready;
      }
      {
        std::lock_guard lock(state->dialog_mu);
        state->dialog_opened_for.reset();
      }
      mark_update_ready(app, *state);
      return;
    }
    if (offered_phase(*state) != UpdatePhase::Waiting) return;
    // A failing or absent probe gives 0 as well, so the restart then goes ahead.
    if (active_agent_work(*state) == 0) {
      log_line(*state, "agent work finished; restarting to update");
      restart_to_install(app, state);
      return;
    }
  }
}

}  // namespace corvane::desktop
