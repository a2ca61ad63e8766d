/*
 * Drives supervise_backend_start through a scripted FakeHost and checks the end it returns
 * together with the log lines, hooks, reports, moves and stops it caused. Each test sets the
 * host's script fields first, runs one supervision to its end, then reads the record fields. Time
 * comes from the host's manual clock, so the 300 s deadline is checked in simulated time. The two
 * probe tests at the top check the pure classification and text helpers without a host.
 */
#include "corvane/shell/core/start_supervision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <set>

namespace corvane::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A scripted world around one supervision: status answers per poll, a backend that may end,
// log lines, ports that are busy, and a record of everything the supervision did.
class FakeHost : public SupervisionHost {
 public:
  ManualClock clock_;
  // Called with the polled port and the number of the poll, which starts at 1 and runs on across a
  // move to another port.
  std::function<Result<std::uint16_t>(std::uint16_t port, int poll)> status =
      [](std::uint16_t, int) { return Result<std::uint16_t>(200); };
  std::function<bool(std::uint16_t)> health = [](std::uint16_t) { return true; };
  // Shown to the supervision only once exit_after_polls is reached; setting this field alone ends
  // nothing.
  std::optional<std::uint32_t> exit_code;
  // The backend counts as ended once this many polls were made; -1 means it keeps running.
  int exit_after_polls = -1;
  // One batch is handed out per call, so the position of a batch decides at which read its lines
  // appear.
  std::deque<std::vector<std::string>> log_batches;
  std::set<std::uint16_t> busy;
  bool move_fails = false;
  bool superseded_ = false;

  std::vector<std::string> lines;
  std::vector<std::uint16_t> polled_ports;
  std::vector<FailureCode> hooks;
  std::vector<std::pair<StartupFailureReason, std::optional<std::string>>> reports;
  std::vector<std::uint16_t> moves;
  int stops = 0;
  std::optional<std::uint16_t> ready_port;
  std::optional<std::uint16_t> full_port;

  Clock& clock() override { return clock_; }
  void log(std::string_view line) override { lines.emplace_back(line); }
  Result<std::uint16_t> poll_status(std::uint16_t port) override {
    // Recorded before the script runs, so the size is already this poll's number: the first poll
    // sees 1, not 0.
    polled_ports.push_back(port);
    return status(port, static_cast<int>(polled_ports.size()));
  }
  bool health_ok(std::uint16_t port) override { return health(port); }
  std::optional<std::uint32_t> backend_exit_code() override {
    if (exit_after_polls >= 0 && static_cast<int>(polled_ports.size()) >= exit_after_polls) {
      return exit_code;
    }
    return std::nullopt;
  }
  bool superseded() override { return superseded_; }
  std::vector<std::string> new_backend_log_lines() override {
    // front() on an empty deque is undefined, so a script without batches, or one used up, has to
    // answer here.
    if (log_batches.empty()) return {};
    auto batch = log_batches.front();
    log_batches.pop_front();
    return batch;
  }
  bool port_free(std::uint16_t port) override { return !busy.contains(port); }
  void stop_backend() override { ++stops; }
  Result<void> move_backend_to(std::uint16_t port) override {
    // The attempt is recorded before it can fail, so `moves` lists failed moves too.
    moves.push_back(port);
    if (move_fails) return fail("no python");
    // The scripted exit belonged to the old process. The poll count is never reset, so without
    // this the moved backend would at once look ended as well.
    exit_after_polls = -1;
    return {};
  }
  void on_ready(std::uint16_t port) override { ready_port = port; }
  void on_fully_started(std::uint16_t port) override { full_port = port; }
  void call_failed_hook(FailureCode code) override { hooks.push_back(code); }
  void begin_startup_report(StartupFailureReason reason, std::optional<std::string> text) override {
    reports.emplace_back(reason, std::move(text));
  }
};

// The defaults describe the common case: a port that may be changed, and laptop mode, in which a
// 404 means "not yet".
SupervisionOptions options(std::uint16_t port, bool pinned = false, bool laptop = true) {
  return SupervisionOptions{.port = port, .laptop = laptop, .pinned = pinned};
}

TEST(StartProbeTest, ClassifiesStatusAnswers) {
  struct Case {
    Result<std::uint16_t> status;
    bool laptop;
    StartProbe want;
  };
  // Only the 404 depends on the laptop flag. A 401 shows that something else answers on the port,
  // while 503, 0 and a failed request just mean polling again.
  const std::vector<Case> cases = {
      {200, true, StartProbe::Ready},
      {404, true, StartProbe::NotYet},
      {404, false, StartProbe::Ready},
      {401, true, StartProbe::Foreign},
      {503, true, StartProbe::NotYet},
      {0, true, StartProbe::NotYet},
      {fail("connection refused"), true, StartProbe::NotYet},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_status_answer(c.status, c.laptop), c.want)
        << (c.status ? std::to_string(*c.status) : c.status.error().message);
  }
}

TEST(StartProbeTest, ExitTextAndConflictLines) {
  // Small codes print in decimal; 0x80000000, the lowest value with the top bit set, already
  // prints in hex.
  EXPECT_EQ(exit_text(1), "exit code: 1");
  EXPECT_EQ(exit_text(0xC0000005u), "exit code: 0xc0000005");
  EXPECT_EQ(exit_text(0x80000000u), "exit code: 0x80000000");
  // A conflict line needs both the phrase, in whatever letter case, and the supervised port. The
  // two lines after it each lack one of them: the first names 47081, the second has no conflict
  // phrase.
  EXPECT_TRUE(
      is_port_conflict_line("[Errno 98] ('127.0.0.1', 47080): Address Already In Use", 47080));
  EXPECT_FALSE(is_port_conflict_line("address already in use on 47081", 47080));
  EXPECT_FALSE(is_port_conflict_line("listening on 47080", 47080));
}

TEST(SupervisionTest, ReadyAfterSlowStartLogsTimesAndStartsFollowUps) {
  FakeHost host;
  // Polls 1 and 2 are refused, 3 and 4 get a 404, and poll 5 is ready, so both kinds of "not yet"
  // are passed on the way.
  host.status = [](std::uint16_t, int poll) -> Result<std::uint16_t> {
    if (poll < 3) return fail("connection refused");
    if (poll < 5) return 404;
    return 200;
  };
  int health_calls = 0;
  // The first two checks fail and the third succeeds, which gives the two 1 s pauses.
  host.health = [&](std::uint16_t) { return ++health_calls >= 3; };
  auto opts = options(47080);
  // Launch lies 1.5 s before the supervision begins, and the logged times count from launch: 1.5 +
  // 4 x 0.25 = 2.50 s to ready, then 2 x 1 s more gives 4.50 s.
  opts.launch_instant = host.clock_.now() - std::chrono::milliseconds(1500);

  EXPECT_EQ(supervise_backend_start(host, opts), SupervisionEnd::FullyStarted);
  // Four 0.25 s pauses before the ready poll, then two 1 s pauses in the health wait.
  EXPECT_THAT(host.lines, ElementsAre("ready (/api/desktop/status) after 2.50s",
                                      "fully started (/api/healthcheck) after 4.50s"));
  EXPECT_EQ(host.ready_port, 47080);
  EXPECT_EQ(host.full_port, 47080);
  EXPECT_TRUE(host.hooks.empty());
  EXPECT_TRUE(host.reports.empty());
}

TEST(SupervisionTest, DeadlinePassesWithoutAnswer) {
  FakeHost host;
  // In laptop mode a 404 is never ready and never a conflict, so only the deadline can end this
  // loop.
  host.status = [](std::uint16_t, int) -> Result<std::uint16_t> { return 404; };
  EXPECT_EQ(supervise_backend_start(host, options(47080)), SupervisionEnd::Deadline);
  EXPECT_THAT(host.lines, ElementsAre("backend not ready before the startup deadline"));
  EXPECT_THAT(host.hooks, ElementsAre(FailureCode::StartFailed));
  ASSERT_EQ(host.reports.size(), 1u);
  EXPECT_EQ(host.reports[0].first, StartupFailureReason::StartupDeadline);
  EXPECT_FALSE(host.reports[0].second);
  EXPECT_EQ(host.stops, 0);  // a slow backend is left running
  // About 300 s of 0.25 s pauses: the deadline bounds the loop, not a poll count.
  EXPECT_GE(host.polled_ports.size(), 1200u);
  // 300 s / 0.25 s is 1200 pauses; the margin of two leaves room for a poll before the first pause
  // and one at the deadline itself.
  EXPECT_LE(host.polled_ports.size(), 1202u);
}

TEST(SupervisionTest, AShortenedDeadlinePassesSooner) {
  FakeHost host;
  host.status = [](std::uint16_t, int) -> Result<std::uint16_t> { return 404; };
  auto opts = options(47080);
  // 2 s / 0.25 s is 8 pauses, hence 8 to 10 polls with the same margin as for the full deadline.
  opts.start_deadline = std::chrono::seconds(2);
  EXPECT_EQ(supervise_backend_start(host, opts), SupervisionEnd::Deadline);
  ASSERT_EQ(host.reports.size(), 1u);
  EXPECT_EQ(host.reports[0].first, StartupFailureReason::StartupDeadline);
  EXPECT_GE(host.polled_ports.size(), 8u);
  EXPECT_LE(host.polled_ports.size(), 10u);
}

TEST(SupervisionTest, HealthWaitEndsAtTheSameDeadline) {
  FakeHost host;
  // The status poll is ready at once, so the whole 300 s is spent in the health wait. Running out
  // of time there is no failure: the start still ends as FullyStarted and the follow-up work is
  // started.
  host.health = [](std::uint16_t) { return false; };
  const auto start = host.clock_.now();
  EXPECT_EQ(supervise_backend_start(host, options(47080)), SupervisionEnd::FullyStarted);
  EXPECT_EQ(host.full_port, 47080);
  EXPECT_GE(host.clock_.now() - start, std::chrono::seconds(300));
  // The wait pauses for 1 s at a time, so it may overrun the deadline by at most one pause.
  EXPECT_LE(host.clock_.now() - start, std::chrono::seconds(301));
}

TEST(SupervisionTest, BackendExitingEarlyIsReportedWithItsExitText) {
  FakeHost host;
  host.status = [](std::uint16_t, int) -> Result<std::uint16_t> { return fail("refused"); };
  host.exit_code = 1;
  // `busy` stays empty, so the port is free when the exit is seen; that makes this a plain early
  // exit and not a port conflict.
  host.exit_after_polls = 2;
  EXPECT_EQ(supervise_backend_start(host, options(47080)), SupervisionEnd::ExitedEarly);
  EXPECT_THAT(host.lines, ElementsAre("backend exited during startup (exit code: 1)"));
  EXPECT_THAT(host.hooks, ElementsAre(FailureCode::StartFailed));
  ASSERT_EQ(host.reports.size(), 1u);
  EXPECT_EQ(host.reports[0].first, StartupFailureReason::ExitedDuringStartup);
  EXPECT_EQ(host.reports[0].second, "exit code: 1");
}

TEST(SupervisionTest, ForeignAnswerMovesOnceToTheNextFreePort) {
  FakeHost host;
  // Only 47080 answers as a stranger, so the start succeeds as soon as the supervision has moved
  // to 47081.
  host.status = [](std::uint16_t port, int) -> Result<std::uint16_t> {
    return port == 47080 ? 401 : 200;
  };
  EXPECT_EQ(supervise_backend_start(host, options(47080)), SupervisionEnd::FullyStarted);
  EXPECT_EQ(host.lines.at(0), "port 47080 is taken by someone else (Foreign); MoveTo(47081)");
  EXPECT_EQ(host.stops, 1);
  EXPECT_THAT(host.moves, ElementsAre(47081));
  // Polling resumes at once on the new port.
  EXPECT_THAT(host.polled_ports, ElementsAre(47080, 47081));
  EXPECT_EQ(host.ready_port, 47081);
}

TEST(SupervisionTest, PortConflictDecisions) {
  struct Case {
    std::string name;
    bool pinned;
    std::set<std::uint16_t> busy;
    bool move_fails;
    SupervisionEnd want;
    std::string want_line;
    std::vector<FailureCode> want_hooks;
    // nullopt means that no report may be begun at all, as when every candidate port is busy and
    // only the hook is called.
    std::optional<std::string> want_report;
  };
  // Candidates run from 47080 to 47083: with all four busy there is nowhere to go, and with 47081
  // and 47082 busy the choice is 47083. That last case also fails the move, because a successful
  // one would meet the 401 again and end as GaveUp.
  const std::vector<Case> cases = {
      {"pinned gives up",
       true,
       {},
       false,
       SupervisionEnd::GaveUp,
       "port 47080 is taken by someone else (Foreign); GiveUp",
       {FailureCode::StartFailed},
       "port 47080 taken by another process"},
      {"no free port",
       false,
       {47080, 47081, 47082, 47083},
       false,
       SupervisionEnd::PortsBusy,
       "port 47080 is taken by someone else (Foreign); PortsBusy",
       {FailureCode::PortsBusy},
       std::nullopt},
      {"move skips busy ports",
       false,
       {47081, 47082},
       true,
       SupervisionEnd::RespawnFailed,
       "port 47080 is taken by someone else (Foreign); MoveTo(47083)",
       {FailureCode::StartFailed},
       "respawn on port 47083 failed: no python"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.status = [](std::uint16_t, int) -> Result<std::uint16_t> { return 401; };
    host.busy = c.busy;
    host.move_fails = c.move_fails;
    EXPECT_EQ(supervise_backend_start(host, options(47080, c.pinned)), c.want);
    EXPECT_EQ(host.lines.at(0), c.want_line);
    // The backend is stopped once in each of these cases, even where no move follows.
    EXPECT_EQ(host.stops, 1);
    EXPECT_EQ(host.hooks, c.want_hooks);
    if (c.want_report) {
      ASSERT_EQ(host.reports.size(), 1u);
      // Giving up and a failed respawn share the reason of an early exit; only the text tells them
      // apart.
      EXPECT_EQ(host.reports[0].first, StartupFailureReason::ExitedDuringStartup);
      EXPECT_EQ(host.reports[0].second, c.want_report);
    } else {
      EXPECT_TRUE(host.reports.empty());
    }
    EXPECT_FALSE(host.ready_port);
  }
}

TEST(SupervisionTest, SecondConflictAfterAMoveGivesUp) {
  FakeHost host;
  // Every port answers 401, so the move to 47081 meets a second conflict. 47082 is free, but one
  // supervision moves only once.
  host.status = [](std::uint16_t, int) -> Result<std::uint16_t> { return 401; };
  EXPECT_EQ(supervise_backend_start(host, options(47080)), SupervisionEnd::GaveUp);
  EXPECT_THAT(host.moves, ElementsAre(47081));
  EXPECT_EQ(host.lines.back(), "port 47081 is taken by someone else (Foreign); GiveUp");
  // The report names the port in use at the end, not the one first asked for.
  EXPECT_EQ(host.reports.at(0).second, "port 47081 taken by another process");
}

TEST(SupervisionTest, LogLineOrTakenPortAfterExitTriggersTheDecision) {
  {
    SCOPED_TRACE("conflict line for the current port");
    FakeHost host;
    host.status = [](std::uint16_t port, int) -> Result<std::uint16_t> {
      if (port == 47080) return fail("refused");
      return 200;
    };
    // One batch is read per poll. The first says nothing of a port, the second names 47081 while
    // 47080 is supervised, and only the third matches. That makes three polls on 47080 and one on
    // 47081, the four expected below.
    host.log_batches = {{"starting"},
                        {"[Errno 98] bind on ('127.0.0.1', 47081): already in use"},
                        {"ERROR: address already in use ('127.0.0.1', 47080)"}};
    EXPECT_EQ(supervise_backend_start(host, options(47080)), SupervisionEnd::FullyStarted);
    // The bracket shows the last status answer, which was only NotYet; the log line, not the
    // answer, triggered the move.
    EXPECT_EQ(host.lines.at(0), "port 47080 is taken by someone else (NotYet); MoveTo(47081)");
    EXPECT_EQ(host.polled_ports.size(), 4u);
  }
  {
    SCOPED_TRACE("backend ended and its port cannot be bound");
    FakeHost host;
    host.status = [](std::uint16_t port, int) -> Result<std::uint16_t> {
      if (port == 47080) return fail("refused");
      return 200;
    };
    host.exit_code = 1;
    host.exit_after_polls = 1;
    // The busy port is what turns this exit into a conflict; with a free port the same script
    // would end as ExitedEarly.
    host.busy = {47080};
    EXPECT_EQ(supervise_backend_start(host, options(47080)), SupervisionEnd::FullyStarted);
    EXPECT_EQ(host.lines.at(0), "port 47080 is taken by someone else (NotYet); MoveTo(47081)");
  }
}

TEST(SupervisionTest, SupersededStartEndsQuietly) {
  FakeHost host;
  host.status = [&](std::uint16_t, int poll) -> Result<std::uint16_t> {
    // The restart arrives during the same poll after which the exit becomes visible. Being
    // superseded must win, or the older supervision would report a failure of a start nobody waits
    // for.
    if (poll == 2) host.superseded_ = true;
    return fail("refused");
  };
  host.exit_code = 1;
  host.exit_after_polls = 2;
  EXPECT_EQ(supervise_backend_start(host, options(47080)), SupervisionEnd::Superseded);
  EXPECT_TRUE(host.lines.empty());
  EXPECT_TRUE(host.hooks.empty());
  EXPECT_TRUE(host.reports.empty());
}

// A restart requested after the last poll, or during the health wait, takes over: the older
// supervision opens no dashboard (or, past ready, starts none of the follow-up work).
TEST(SupervisionTest, SupersededAtReadyOrDuringTheHealthWait) {
  struct Case {
    const char* name;
    int superseded_after_health_checks;  // -1: right at the ready poll
    bool ready_seen;
  };
  for (const Case& c : {Case{"at ready", -1, false}, Case{"health wait", 2, true}}) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    int health_checks = 0;
    host.status = [&](std::uint16_t, int) -> Result<std::uint16_t> {
      // Set inside the poll that answers 200, so the flag has to be checked again between a ready
      // answer and on_ready.
      if (c.superseded_after_health_checks < 0) host.superseded_ = true;
      return 200;
    };
    host.health = [&](std::uint16_t) {
      // In the "at ready" case the wanted count is -1, which the counter, 1 at its first check,
      // never equals.
      if (++health_checks == c.superseded_after_health_checks) host.superseded_ = true;
      // Health never succeeds, so before the deadline only the superseded flag can end the wait.
      return false;
    };
    EXPECT_EQ(supervise_backend_start(host, options(47080)), SupervisionEnd::Superseded);
    EXPECT_EQ(host.ready_port.has_value(), c.ready_seen);
    EXPECT_FALSE(host.full_port.has_value());
    EXPECT_TRUE(host.hooks.empty());
    // The ready line is allowed in the second case; only the line for a full start is ruled out.
    for (const std::string& line : host.lines) EXPECT_THAT(line, Not(HasSubstr("fully started")));
  }
}

}  // namespace
}  // namespace corvane::desktop
