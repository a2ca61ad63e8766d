// The safe-moment restart and restart-when-idle on the injected clock.

#include "corvane/shell/updater/safe_moment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "../../window/tests/shell_ui_fixture.h"
#include "corvane/framework/webview_window.h"
#include "corvane/shell/updater/updater_services.h"

namespace corvane::desktop {
namespace {
using namespace std::chrono_literals;
using Probe = std::expected<std::uint32_t, std::string>;

// Starts the updater in a test app with an offer already staged and Ready, so a test only arranges
// activity and calls the restart functions. The agent probe, the relaunch and the log are replaced
// by members of this class, and time comes from the injected clock. Restarts may finish on another
// thread, which is why the script and the log lines sit behind mutexes and relaunches_ is atomic.
class SafeMomentTest : public testing::ShellUiTest {
 protected:
  void SetUp() override {
    start_app([this](const framework::App& app) -> Result<void> {
      UpdaterDeps deps;
      deps.data_dir = dir_.path();
      // Threads the updater leaves behind may log after the test: they share the sink.
      deps.log = [sink = sink_](std::string_view line) {
        std::lock_guard lock(sink->mu);
        sink->lines.emplace_back(line);
      };
      deps.clock = &clock_;
      deps.current_version = "2.0.1-7";
      // Answers come from the script in order and the last entry repeats for ever: {3, 3, 3, 0}
      // gives three busy answers, then idle on each later call. An empty script means that no
      // agent works.
      deps.activity_probe = [this]() -> Probe {
        std::lock_guard lock(mu_);
        ++probes_;
        if (probes_script_.empty()) return 0u;
        Probe p = probes_script_.front();
        if (probes_script_.size() > 1) probes_script_.pop_front();
        return p;
      };
      // Only counts the relaunch, so the test process stays alive and can wait for the number to
      // change.
      deps.relaunch = [this] { ++relaunches_; };
      auto state = make_updater_state(app, std::move(deps));
      if (!state) return fail(state.error());
      app.manage_shared(*state);
      return {};
    });
    state_ = app().try_state<UpdaterState>();
    ASSERT_TRUE(state_);
    OfferedUpdate offer;
    offer.release.version = "2.1.0";
    offer.release.current_version = "2.0.1-7";
    offer.staged_path = dir_ / "updates" / "Corvane-2.1.0.app.tar.gz";
    offer.percent = 100;
    offer.phase = UpdatePhase::Ready;
    // The offer is stored directly, with no feed check or download before it; the restart
    // functions start from a Ready offer.
    remember_offered_update(*state_, offer);
    // The user was last active at the start; two minutes pass before anything is safe.
    clock_.advance(121s);
  }
  // Polls on real time, since the work waited for runs on another thread while the injected clock
  // says nothing about its progress. Gives up with false after 10 s, so a hang becomes a failed
  // assertion.
  static bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Replaces the script and zeroes the call count under one lock, so a probe from another thread
  // sees either the old pair or the new one.
  void probes(std::deque<Probe> script) {
    std::lock_guard lock(mu_);
    probes_script_ = std::move(script);
    probes_ = 0;
  }
  // Returns a copy, so callers can search it while other threads go on logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  bool logged(const std::string& line) {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  std::size_t count(const std::string& line) {
    auto l = lines();
    return static_cast<std::size_t>(std::count(l.begin(), l.end(), line));
  }
  // A failed ASSERT here leaves only this helper; the calling test carries on without the window.
  void open_update_window(bool visible) {
    ASSERT_TRUE(framework::WebviewWindowBuilder(app(), "update", "about:blank")
                    .visible(visible)
                    .build()
                    .has_value());
  }
  // Puts the offer into a running notice, as the check does, and returns the notice start.
  Clock::TimePoint begin_notice() {
    {
      // The offer lock is released before the activity lock is taken, so the helper never holds
      // both.
      std::lock_guard lock(state_->offer_mu);
      state_->offer->phase = UpdatePhase::Restarting;
    }
    const auto start = clock_.now();
    std::lock_guard lock(state_->activity_mu);
    // The start time also identifies the notice: a watch that was given another start ends without
    // acting on this one.
    state_->activity.notice_started = start;
    // The window was open before the notice, so stopping it keeps the window.
    state_->activity.notice_opened_dialog = false;
    return start;
  }

  std::shared_ptr<UpdaterState> state_;
  std::mutex mu_;
  struct Sink {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  // The script and the call count are guarded by mu_; the probe changes both.
  std::deque<Probe> probes_script_;
  int probes_ = 0;
  std::atomic<int> relaunches_{0};
};

// The cases build on each other: each one lifts the block set by the case before it and sets the
// next, so their order matters. The last part lifts every block and lets the restart go through.
TEST_F(SafeMomentTest, BlocksInOrderAndLogsEachChangeOnce) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* logged;  // nullptr: nothing logged
  };
  // The fields are, in order, sending, modal open and seconds since the last input. An idle time
  // of 500 s is long enough not to block by itself, while 60 s still counts as in use.
  auto report = [&](DashboardActivity a) { store_dashboard_activity(*state_, a); };
  const Case cases[] = {
      {"automatic updates off",
       [&] {
         std::lock_guard lock(state_->settings_mu);
         state_->settings.auto_update = false;
       },
       nullptr},
      {"postponed",
       [&] {
         {
           std::lock_guard lock(state_->settings_mu);
           state_->settings.auto_update = true;
         }
         std::lock_guard lock(state_->activity_mu);
         state_->activity.postponed_until = clock_.now() + 1s;
       },
       "automatic install waits: Postponed"},
      {"sending",
       [&] {
         {
           std::lock_guard lock(state_->activity_mu);
           state_->activity.postponed_until.reset();
         }
         report({true, false, 500});
       },
       "automatic install waits: Sending"},
      {"modal open",
       [&] {
         report({false, true, 500});
       },
       "automatic install waits: ModalOpen"},
      {"idle for a minute only",
       [&] {
         report({false, false, 60});
       },
       "automatic install waits: InUse"},
      {"agent working",
       [&] {
         report({false, false, 500});
         probes({2u});
       },
       "automatic install waits: AgentWorking"},
      {"probe failing counts as working", [&] { probes({std::unexpected("down")}); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only lines added after this point belong to the case, as the sink keeps growing through the
    // whole test.
    const auto before = lines().size();
    c.arrange();
    safe_restart_check(app(), state_);
    // The second check finds the same reason and must stay silent. For the same reason the failing
    // probe logs nothing at all: it counts as AgentWorking, which the case before it has already
    // logged.
    safe_restart_check(app(), state_);
    EXPECT_EQ(offered_phase(*state_), UpdatePhase::Ready);
    auto l = lines();
    std::vector<std::string> added(l.begin() + static_cast<long>(before), l.end());
    if (c.logged) {
      EXPECT_EQ(added, std::vector<std::string>{c.logged});
    } else {
      EXPECT_TRUE(added.empty());
    }
  }
  // A report older than 60 s no longer says "sending".
  report({true, false, 500});
  clock_.advance(61s);
  probes({0u});
  // The notice needs a visible window; without one the countdown stops and the restart is
  // postponed.
  open_update_window(true);
  safe_restart_check(app(), state_);
  EXPECT_TRUE(logged("safe moment: restarting to install update 2.1.0 after the notice"));
  ASSERT_TRUE(wait_for([&] { return relaunches_.load() == 1; }));
}

TEST_F(SafeMomentTest, NoticeRunsTenSecondsThenRestarts) {
  open_update_window(true);
  const auto t0 = clock_.now();
  probes({0u});
  safe_restart_check(app(), state_);
  ASSERT_TRUE(wait_for([&] { return relaunches_.load() == 1; }));
  EXPECT_TRUE(logged("restarting to install the update (automatic)"));
  // The test never advances the clock after t0, so the whole 10 s come from the countdown's own
  // waits on it.
  EXPECT_EQ(clock_.now() - t0, 10s);
  EXPECT_EQ(state_->install_item->text(), "Installing Update\u2026");
}

// Runs the countdown watch directly on this thread, so each case can check the state as soon as
// the call returns. Each stop must put the offer back to Ready, clear the notice and relaunch
// nothing; only a notice that cannot be shown also postpones the next try.
TEST_F(SafeMomentTest, NoticeStopsForActivityAgentsOrAnInvisibleNotice) {
  struct Case {
    const char* name;
    bool window;
    std::deque<Probe> probe;
    int report_at_tick;  // 0: none
    DashboardActivity report;
    const char* line;
    bool postponed;
  };
  const Case cases[] = {
      {"user active again",
       true,
       {0u},
       3,
       {false, false, 0},
       "restart to install update 2.1.0 stopped: Corvane is in use again",
       false},
      {"sending again",
       true,
       {0u},
       5,
       {true, false, 900},
       "restart to install update 2.1.0 stopped: Corvane is in use again",
       false},
      {"agent started",
       true,
       {1u},
       0,
       {},
       "restart to install update 2.1.0 stopped: an agent started working",
       false},
      {"probe failed",
       true,
       {std::unexpected("down")},
       0,
       {},
       "restart to install update 2.1.0 stopped: an agent started working",
       false},
      {"notice not shown",
       false,
       {0u},
       0,
       {},
       "restart to install update 2.1.0 stopped: the notice could not be shown; next try in 30 "
       "minutes at the earliest",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.advance(61s);  // earlier cases' reports no longer count
    // The window stays open from case to case and is opened only when missing. The last case hides
    // it, which is enough for the notice to count as not shown.
    if (c.window && !get_webview_window(app(), "update")) open_update_window(true);
    if (!c.window) {
      if (auto w = get_webview_window(app(), "update")) (void)w->hide();
    }
    {
      std::lock_guard lock(state_->activity_mu);
      state_->activity.postponed_until.reset();
    }
    probes(c.probe);
    int tick = 0;
    // The watch calls this hook as it counts down, which lets a case change the activity in
    // mid-notice: with report_at_tick 3, the third call stores the report. A value of 0 never
    // matches, because tick is at least 1 here.
    state_->ui.emit_update_dialog = [&](const framework::App&) {
      if (++tick == c.report_at_tick) store_dashboard_activity(*state_, c.report);
    };
    const auto start = begin_notice();
    restart_countdown_watch(app(), state_, start);
    // The hook refers to locals of this loop pass, so it must be gone before they are.
    state_->ui.emit_update_dialog = nullptr;
    EXPECT_EQ(offered_phase(*state_), UpdatePhase::Ready);
    EXPECT_TRUE(logged(c.line));
    EXPECT_EQ(relaunches_.load(), 0);
    std::lock_guard lock(state_->activity_mu);
    EXPECT_FALSE(state_->activity.notice_started.has_value());
    EXPECT_EQ(state_->activity.postponed_until.has_value(), c.postponed);
    // 1800 s are the 30 minutes named in the log line, counted from the moment of the stop.
    if (c.postponed) EXPECT_EQ(*state_->activity.postponed_until, clock_.now() + 1800s);
  }
}

TEST_F(SafeMomentTest, CancelPostponesAndAnotherNoticeReplacesAWatch) {
  open_update_window(true);
  const auto start = begin_notice();
  ASSERT_TRUE(cancel_auto_install(app()).has_value());
  EXPECT_TRUE(
      logged("restart to install update 2.1.0 stopped: cancelled; next try in 30 "
             "minutes at the earliest"));
  EXPECT_EQ(offered_phase(*state_), UpdatePhase::Ready);
  // The cancel left a postponement behind, so the next check waits instead of starting a new
  // notice.
  safe_restart_check(app(), state_);
  EXPECT_TRUE(logged("automatic install waits: Postponed"));
  // A watch whose notice was replaced ends without touching anything.
  const auto stale = start - 1s;
  begin_notice();
  restart_countdown_watch(app(), state_, stale);
  EXPECT_EQ(offered_phase(*state_), UpdatePhase::Restarting);
  {
    std::lock_guard lock(state_->activity_mu);
    state_->activity.notice_opened_dialog = true;
  }
  // True means that this call ended a running notice. The second call finds none and returns
  // false.
  EXPECT_TRUE(stop_auto_restart(app(), *state_, "done", false));
  EXPECT_FALSE(stop_auto_restart(app(), *state_, "again", false));
}

TEST_F(SafeMomentTest, RestartWhenIdlePollsEveryTenSecondsUpToFourHours) {
  probes({3u, 3u, 3u, 0u});
  const auto t0 = clock_.now();
  restart_when_idle(app(), state_);
  ASSERT_TRUE(wait_for([&] { return relaunches_.load() == 1; }));
  // Polls at 0, 10 and 20 s find 3 agents working and the one at 30 s finds none. Unlike the
  // safe-moment check, the busy line is logged at each poll, hence three times.
  EXPECT_EQ(clock_.now() - t0, 30s);
  EXPECT_TRUE(logged("agent work finished; restarting to update"));
  EXPECT_EQ(count("active agent work before restart: 3"), 3u);
}

TEST_F(SafeMomentTest, RestartWhenIdleGivesUpAtTheLimit) {
  {
    std::lock_guard lock(state_->settings_mu);
    state_->settings.auto_update = true;  // so the renewed ready announcement opens no dialog
  }
  probes({1u});
  const auto t0 = clock_.now();
  restart_when_idle(app(), state_);
  ASSERT_TRUE(
      wait_for([&] { return logged("still busy after the wait limit; update stays ready"); }));
  // 14400 s are four hours. Polls run at 0, 10 and so on up to 14390 s, which makes the 1440
  // probes counted below; the limit itself brings no further probe.
  EXPECT_EQ(clock_.now() - t0, 14400s);
  EXPECT_EQ(offered_phase(*state_), UpdatePhase::Ready);
  EXPECT_EQ(relaunches_.load(), 0);
  std::lock_guard lock(mu_);
  EXPECT_EQ(probes_, 1440);
}

TEST_F(SafeMomentTest, IdleSecondsSaturateInsteadOfWrapping) {
  const auto before = read_dashboard_activity(*state_, clock_.now()).last_active;
  // Even the smallest of these is more seconds than a 64-bit count of nanoseconds can hold.
  // Wrapped, it could put the last activity in the future; saturated, it leaves last_active as it
  // was.
  for (std::uint64_t idle : {UINT64_MAX, UINT64_MAX / 2, std::uint64_t{1} << 62}) {
    store_dashboard_activity(*state_, {false, false, idle});
    const auto r = read_dashboard_activity(*state_, clock_.now());
    EXPECT_EQ(r.last_active, before) << idle;
  }
  store_dashboard_activity(*state_, {false, false, 5});
  EXPECT_EQ(read_dashboard_activity(*state_, clock_.now()).last_active, clock_.now() - 5s);
}

}  // namespace
}  // namespace corvane::desktop
