#pragma once
// Installing without the user's go-ahead, only when it harms nothing. The safe-moment check
// (every 15 s) restarts nobody while automatic updates are off, nothing is staged, a
// postponement runs, the dashboard is sending or shows a modal (reports up to 60 s old), the
// user was active in the last 120 s, or an agent works; otherwise it shows a 10 s notice and
// watches it every second, stopping it when the user comes back, an agent starts or the notice
// cannot be shown (that and a cancel postpone the next try by 30 minutes). Restart when idle
// polls the agents every 10 s for at most 4 hours. All waits run on the state's clock.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>

#include "corvane/shell/updater/update_state.h"

namespace corvane::framework {
class App;
}

namespace corvane::desktop {

struct ActivityReading {
  Clock::TimePoint last_active;
  bool sending = false;
  bool modal_open = false;
};

const char* block_name(AutoInstallBlock block);

void store_dashboard_activity(UpdaterState& state, const DashboardActivity& report);
ActivityReading read_dashboard_activity(const UpdaterState& state, Clock::TimePoint now);

// Busy count from the activity probe; a failing probe counts as idle.
std::uint32_t active_agent_work(const UpdaterState& state);

void safe_restart_check(const framework::App& app, std::shared_ptr<UpdaterState> state);
// The notice watch; runs until the notice ends or `stop` is requested (on the calling thread).
void restart_countdown_watch(const framework::App& app, std::shared_ptr<UpdaterState> state,
                             Clock::TimePoint notice_start, std::stop_token stop = {});
// True when the caller should close the update window (the notice opened it).
bool stop_auto_restart(const framework::App& app, UpdaterState& state, std::string_view reason,
                       bool postpone);

void restart_when_idle(const framework::App& app, std::shared_ptr<UpdaterState> state);
// Polls until agent work ends, the wait limit passes or `stop` is requested.
void restart_when_idle_thread(const framework::App& app, std::shared_ptr<UpdaterState> state,
                              std::stop_token stop = {});

}  // namespace corvane::desktop
