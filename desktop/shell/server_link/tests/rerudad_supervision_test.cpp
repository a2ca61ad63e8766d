/*
 * Exercises the supervision of the connector process with real child processes, mostly small shell
 * scripts. Each call of reconcile_rerudad compares one launch answer with the process recorded in
 * the slot, and starts, stops or leaves it; the tests then check the pid and the exact log lines.
 * memory_ carries held fingerprints and reasons already written from one call to the next, and the
 * slot is guarded by the runtime's mutex. Restart delays run on a manual clock, while waiting for
 * a process to end uses real time. Further tests cover pausing, log rotation and the forced stop.
 */
#include "corvane/shell/server_link/rerudad_supervision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>

#include "corvane/platform/job.h"
#include "corvane/platform/pipe.h"
#include "corvane/shell/core/backend_state.h"
#include "corvane/shell/core/shell_context.h"
#include "corvane/shell/server_link/tests/one_request_backend.h"
#include "corvane/testing/temp_dir.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A valid launch in which only the fingerprint varies, because that is the field that decides on a
// restart. Slot 3 reappears in the expected "started" line.
RerudadLaunch launch(std::string fingerprint) {
  RerudadLaunch l;
  l.fingerprint = std::move(fingerprint);
  l.endpoint = "https://corvane.example/tunnel";
  l.tunnel_key = "key-Abc_123";
  l.control_ip = {127, 0, 0, 1};
  l.control_port = 9100;
  l.slot = 3;
  return l;
}

// A connector program in a temporary install, a data directory, and the log lines it gets.
class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.data_dir = tmp_ / "data";
    // Only the directory is created below, not the program, so each test decides what the
    // supervisor finds at this path.
    context_.connector_path = rerudad_binary_path(tmp_ / "install");
    context_.gateway_address = "127.0.0.1:47999";
    // The line is copied into a string, since the view need not outlive the call.
    context_.log = [this](std::string_view line) { lines_.emplace_back(line); };
    context_.job = [this] { return rt_.connector_job.get(); };
    fs::create_directories(context_.connector_path->parent_path());
  }
  void TearDown() override {
    // Ends a connector that the test left running, so its sleep does not outlive the test. The
    // mutex is held because stop_rerudad changes the shared slot, and an empty slot needs no
    // special case.
    std::lock_guard lock(rt_.rerudad.mu);
    stop_rerudad(rt_.rerudad.slot, "test over", [](std::string_view) {});
  }

  // The connector: a shell script whose body is `body`.
  void program(const std::string& body) {
    const fs::path p = *context_.connector_path;
    // The script is written beside the target, made executable and then renamed over it. The path
    // therefore never holds a half-written or non-executable program, and a script that is still
    // running keeps its old file.
    const fs::path tmp = p.string() + ".new";
    std::ofstream(tmp) << "#!/bin/sh\n" << body << "\n";
    ::chmod(tmp.c_str(), 0755);
    fs::rename(tmp, p);
  }
  void reconcile(const RerudadLaunchAnswer& answer) {
    reconcile_rerudad(rt_.rerudad, answer, context_, memory_, clock_);
  }
  pid_t running_pid() {
    // Returns -1 when no connector is recorded. A process that has ended keeps its pid here until
    // the next reconcile notices the exit.
    std::lock_guard lock(rt_.rerudad.mu);
    return rt_.rerudad.slot ? rt_.rerudad.slot->pid : -1;
  }
  // Waits (bounded) until the recorded connector has ended.
  void wait_for_exit() {
    std::lock_guard lock(rt_.rerudad.mu);
    ASSERT_TRUE(rt_.rerudad.slot);
    // This waits in real time, because the manual clock does not move by itself. The slot stays
    // filled, so the next reconcile is the one that discovers the exit. The outer value tells
    // whether waiting worked, the inner one whether the process ended in time.
    auto ended = rt_.rerudad.slot->process.wait_for(system_clock(), seconds(10));
    ASSERT_TRUE(ended && *ended);
  }
  // Hands over the lines and empties the list, so each check sees only what was logged since the
  // one before.
  std::vector<std::string> take_lines() { return std::exchange(lines_, {}); }

  testing::TempDir tmp_{"reconcile"};
  BackendRuntime rt_;
  RerudadLaunchContext context_;
  RerudadLaunchMemory memory_;
  // Time passes only when a test advances it, so a thirty-second delay costs no waiting.
  ManualClock clock_;
  std::vector<std::string> lines_;
};

// Takes the fingerprint in the form the log shows, which may be shortened or escaped.
std::string started(pid_t pid, std::string_view fp) {
  return fmt::format("rerudad started pid={} slot=3 fingerprint={}", pid, fp);
}

TEST_F(ReconcileTest, StartsOnceRestartsOnANewFingerprintAndStopsWhenNotWanted) {
  // exec replaces the shell with sleep, so the recorded pid is the sleeping process itself and
  // SIGTERM ends it directly.
  program("exec sleep 30");
  // Repeating the same answer must be harmless, since each poll calls reconcile again: three calls
  // give one process and one line.
  for (int i = 0; i < 3; ++i) reconcile(launch("fp-1"));
  const pid_t first = running_pid();
  ASSERT_GT(first, 0);
  EXPECT_EQ(take_lines(), std::vector<std::string>{started(first, "fp-1")});

  // Other fields under the same fingerprint restart nothing.
  RerudadLaunch moved = launch("fp-1");
  moved.slot = 9;
  moved.endpoint = "https://elsewhere.example";
  reconcile(moved);
  EXPECT_EQ(running_pid(), first);
  EXPECT_TRUE(take_lines().empty());

  // The old process is stopped and the new one started within this single call. The 13-character
  // fingerprint is logged as its first eight characters and "...", while the short "fp-1" is
  // logged whole.
  reconcile(launch("fingerprint-2"));
  const pid_t second = running_pid();
  EXPECT_NE(second, first);
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{
                fmt::format("rerudad stopped pid={} (the launch changed); signal: SIGTERM; "
                            "logs/rerudad.log has 0 bytes",
                            first),
                started(second, "fingerpr...")}));

  reconcile(LaunchNotWanted{});
  EXPECT_EQ(running_pid(), -1);
  EXPECT_EQ(take_lines(),
            std::vector<std::string>{fmt::format(
                "rerudad stopped pid={} (the backend does not want it running); signal: "
                "SIGTERM; logs/rerudad.log has 0 bytes",
                second)});
  // With nothing running, an unwanted launch is not worth a line.
  reconcile(LaunchNotWanted{});
  EXPECT_TRUE(take_lines().empty());
}

TEST_F(ReconcileTest, AFailedPollStopsTheConnectorAndAGoodOneStartsItAtOnce) {
  program("exec sleep 30");
  for (const RerudadLaunchAnswer& bad :
       {RerudadLaunchAnswer(LaunchUnreachable{"backend answered HTTP 503"}),
        RerudadLaunchAnswer(LaunchRefused{"slot is not a number from 1 to 250"})}) {
    // On the second pass this start follows a stop by the supervisor with no clock time in
    // between. The restart delay is for connectors that exit by themselves, not for ones that were
    // stopped.
    reconcile(launch("fp-1"));
    const pid_t pid = running_pid();
    ASSERT_GT(pid, 0);
    take_lines();
    reconcile(bad);
    EXPECT_EQ(running_pid(), -1);
    const auto lines = take_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only a refused launch gets the "launch refused: " prefix; an unreachable backend's text is
    // used as it is.
    const std::string reason = std::holds_alternative<LaunchRefused>(bad)
                                   ? "launch refused: slot is not a number from 1 to 250"
                                   : "backend answered HTTP 503";
    EXPECT_TRUE(lines[0].starts_with(fmt::format("rerudad stopped pid={} ({});", pid, reason)))
        << lines[0];
  }
}

TEST_F(ReconcileTest, AnExitWithCode1RestartsAfterThirtySeconds) {
  program("exit 1");
  reconcile(launch("fp-1"));
  const pid_t pid = running_pid();
  // The exit must have happened before the next reconcile, or that call would still find the
  // connector running.
  wait_for_exit();
  take_lines();
  // This call only records the exit and empties the slot; the same fingerprint is not started
  // again yet.
  reconcile(launch("fp-1"));
  EXPECT_EQ(take_lines(), std::vector<std::string>{fmt::format(
                              "rerudad exited by itself pid={} (exit code: 1); logs/rerudad.log "
                              "has 0 bytes",
                              pid)});
  EXPECT_EQ(running_pid(), -1);
  // The delay counts from the call that noticed the exit. At 29 seconds nothing starts and nothing
  // is logged; one more second makes 30 and the connector starts.
  clock_.advance(seconds(29));
  reconcile(launch("fp-1"));
  EXPECT_EQ(running_pid(), -1);
  EXPECT_TRUE(take_lines().empty());
  clock_.advance(seconds(1));
  reconcile(launch("fp-1"));
  EXPECT_GT(running_pid(), 0);
  EXPECT_EQ(take_lines().size(), 1u);
}

TEST_F(ReconcileTest, AnExitWithCode2HoldsThatFingerprintUntilAnotherComes) {
  program("exit 2");
  reconcile(launch("fp-1"));
  wait_for_exit();
  // Notices exit code 2, which holds the fingerprint with no time limit, unlike the delay after
  // code 1.
  reconcile(launch("fp-1"));
  // An hour is far beyond the thirty-second delay, so a start below would mean that the hold had
  // run out.
  clock_.advance(seconds(3600));
  take_lines();
  reconcile(launch("fp-1"));
  EXPECT_EQ(running_pid(), -1);
  EXPECT_TRUE(take_lines().empty());

  // Another fingerprint starts at once, and once it has exited by itself the first one is no
  // longer held.
  program("exit 1");
  // The hold belongs to fp-1 alone, so another fingerprint starts with no wait. The pid is still
  // recorded even if the script has already exited.
  reconcile(launch("fp-2"));
  EXPECT_GT(running_pid(), 0);
  wait_for_exit();
  // Though nothing is wanted, this call still takes note that fp-2 exited by itself, and that is
  // what replaces the hold on fp-1.
  reconcile(LaunchNotWanted{});
  // The clock has not moved since fp-2 exited with code 1, so its delay does not keep fp-1 from
  // starting.
  reconcile(launch("fp-1"));
  EXPECT_GT(running_pid(), 0);
}

TEST_F(ReconcileTest, WritesEachNotStartedReasonOnce) {
  // A reason is compared with the last one written. Three equal answers give one line, but after a
  // different reason the first is written again, so the log shows each change.
  const RerudadLaunchAnswer refused = LaunchUnreachable{"backend unreachable (ConnectionRefused)"};
  for (int i = 0; i < 3; ++i) reconcile(refused);
  reconcile(LaunchRefused{"run is missing"});
  reconcile(refused);
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                              "rerudad not started: backend unreachable (ConnectionRefused)",
                              "rerudad not started: launch refused: run is missing",
                              "rerudad not started: backend unreachable (ConnectionRefused)"}));
}

TEST_F(ReconcileTest, AMissingProgramIsWrittenOnceForTheRun) {
  // The program is missing in three ways: nothing at the path, a directory there, and no path at
  // all. They share one line for the whole run, even though the fingerprint changes each time.
  reconcile(launch("fp-1"));  // nothing at the path yet
  reconcile(launch("fp-1"));
  fs::create_directories(*context_.connector_path);  // a directory is not a program
  reconcile(launch("fp-2"));
  fs::remove(*context_.connector_path);
  program("exec sleep 30");
  // Removes the script again, so a program that was there for a while without a reconcile changes
  // nothing.
  fs::remove(*context_.connector_path);
  context_.connector_path.reset();
  reconcile(launch("fp-3"));
  EXPECT_EQ(take_lines(), std::vector<std::string>{"Rerudad binary not bundled"});
  EXPECT_EQ(running_pid(), -1);
}

TEST_F(ReconcileTest, NoGatewayAStaleLaunchAndAnOversizedKeyStartNothing) {
  program("exec sleep 30");
  // The connector is told where the gateway is when it starts, so without an address there is
  // nothing to start it with. The repeated call adds no second line.
  context_.gateway_address.reset();
  reconcile(launch("fp-1"));
  reconcile(launch("fp-1"));
  EXPECT_EQ(take_lines(),
            std::vector<std::string>{"rerudad not started: Desktop has no capability gateway"});
  context_.gateway_address = "127.0.0.1:47999";
  // A launch that is no longer current is dropped without a line, since nothing went wrong.
  context_.still_current = [] { return false; };
  reconcile(launch("fp-1"));
  EXPECT_TRUE(take_lines().empty());
  context_.still_current = [] { return true; };
  // The key is handed over through a pipe. One of 65536 bytes is too large for that, so the spawn
  // is reported as failed and the slot stays empty.
  RerudadLaunch huge = launch("fp-1");
  huge.tunnel_key = std::string(65536, 'k');
  reconcile(huge);
  EXPECT_EQ(take_lines(), std::vector<std::string>{
                              "rerudad not started: spawn failed (more than a pipe buffer)"});
  EXPECT_EQ(running_pid(), -1);
}

TEST_F(ReconcileTest, EscapesControlCharactersOfTheFingerprint) {
  program("exec sleep 30");
  // The line break is written as \x0a, so the entry remains a single log line.
  reconcile(launch("a\nb"));
  EXPECT_EQ(take_lines(), std::vector<std::string>{started(running_pid(), "a\\x0ab")});
}

TEST_F(ReconcileTest, TheConnectorInheritsExactlyItsEnvironmentAndFiveDescriptors) {
  // The recorder takes the connector's place and prints its arguments, environment, open
  // descriptors and what it reads from the two pipes. That output lands in rerudad.log, which is
  // parsed below once the process has ended.
  fs::copy_file(CORVANE_RERUDAD_RECORDER, *context_.connector_path);
  ::setenv("CORVANE_SHOULD_NOT_LEAK", "1", 1);
  reconcile(launch("fp-1"));
  wait_for_exit();
  std::stringstream log(tmp_.read("data/logs/rerudad.log"));
  std::map<std::string, std::string> env;
  std::map<int, std::string> fds;
  std::vector<std::string> other;
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("env ")) {
      // Splits at the first "=", so a value may hold others. In "env RERUDAD_SLOT=3" the sign is
      // at 16, and the 12 characters from position 4 are the name.
      const auto eq = line.find('=');
      env[line.substr(4, eq - 4)] = line.substr(eq + 1);
    } else if (line.starts_with("fd ")) {
      // stoi stops at the space after the number, and the descriptor's target is what follows " ->
      // ".
      fds[std::stoi(line.substr(3))] = line.substr(line.find(" -> ") + 4);
    } else {
      other.push_back(line);
    }
  }
  // This is the complete environment: comparing whole maps also catches a variable leaking in from
  // the test process. The tunnel key and the gateway address do not appear as values, only as the
  // numbers of the descriptors they are read from.
  const std::map<std::string, std::string> want_env = {
      {"ALLOWED_DESTINATIONS", ""},
      {"CORVANE_ENDPOINT", "https://corvane.example/tunnel"},
      {"PATH", "/usr/bin:/bin"},
      {"RERUDAD_CAPABILITIES", "tunnel"},
      {"RERUDAD_CONTROL_ADDRESS", "127.0.0.1:9100"},
      {"RERUDAD_DESKTOP_GATEWAY_FD", "4"},
      {"RERUDAD_HOST_KIND", "desktop"},
      {"RERUDAD_MODE", "production"},
      {"RERUDAD_SLOT", "3"},
      {"RERUDAD_STATE_DIR", (context_.data_dir / "rerudad").string()},
      {"RERUDAD_TUNNEL_KEY_FD", "3"},
  };
  EXPECT_EQ(env, want_env);
  // A descriptor's target is reported with symlinks resolved, so the expected path is made
  // canonical as well.
  const std::string log_path = fs::canonical(context_.data_dir / "logs" / "rerudad.log").string();
  // The count is checked first, because indexing the map below would insert an empty entry for a
  // missing descriptor.
  ASSERT_EQ(fds.size(), 5u);
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1], log_path);
  EXPECT_EQ(fds[2], log_path);
  EXPECT_TRUE(fds[3].starts_with("pipe:")) << fds[3];
  EXPECT_TRUE(fds[4].starts_with("pipe:")) << fds[4];
  // The argument is "run", and each pipe delivers its value in full and then ends.
  EXPECT_EQ(other, (std::vector<std::string>{"arg 1=run", "pipe RERUDAD_TUNNEL_KEY_FD=key-Abc_123",
                                             "pipe RERUDAD_DESKTOP_GATEWAY_FD=127.0.0.1:47999"}));
  ::unsetenv("CORVANE_SHOULD_NOT_LEAK");
}

// The pause thread writes to its shell's desktop log, in this test's data directory.
class PauseThreadTest : public ReconcileTest {
 protected:
  void SetUp() override {
    // The base class must go first, since it fills in the context that the lines below read and
    // start a connector with.
    ReconcileTest::SetUp();
    fs::create_directories(context_.data_dir / "logs");
    shell_.data_dir = context_.data_dir;
    // The shell and the reconcile calls share one runtime, so a pause acts on the connector
    // started here.
    shell_.rt = &rt_;
    program("exec sleep 30");
    reconcile(launch("fp-1"));
    ASSERT_GT(running_pid(), 0);
  }
  std::vector<std::string> desktop_log() {
    std::vector<std::string> out;
    std::stringstream in(tmp_.read("data/logs/desktop.log"));
    // Drops everything up to the first space of a line, so the expected lines need not contain the
    // time.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  ShellContext shell_;
};

TEST_F(PauseThreadTest, AFailedRequestChangesNothing) {
  // The generation is read first, because a pause that was not taken must leave it unchanged.
  const auto generation = rt_.rerudad.pause_generation.load();
  rerudad_pause_thread(shell_, true, "Acme", std::nullopt);  // no port chosen yet
  // The backend is reached this time but answers 500, which must have as little effect as having
  // no port.
  OneRequestBackend backend(R"({"success":false})", 500);
  rt_.port = backend.port();
  rerudad_pause_thread(shell_, true, "Acme", std::nullopt);
  const std::string request = backend.request().get();
  EXPECT_TRUE(request.starts_with("POST /api/desktop/server-link/rerudad/pause HTTP/1.0\r\n"));
  // Only the wanted state is sent; the organisation name is not part of the request.
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), R"({"paused":true})");
  EXPECT_EQ(desktop_log(),
            (std::vector<std::string>{"pause=true not taken: no port chosen",
                                      "pause=true not taken: backend answered HTTP 500"}));
  EXPECT_GT(running_pid(), 0);
  EXPECT_EQ(rt_.rerudad.pause_generation.load(), generation);
}

TEST_F(PauseThreadTest, OnlyAConfirmedPauseStopsTheConnector) {
  const auto generation = rt_.rerudad.pause_generation.load();
  // The function is called directly, so its work is finished when it returns and the pid can be
  // checked without waiting.
  const pid_t pid = running_pid();
  {
    // Asked to pause, the backend holds it unpaused: nothing is stopped.
    OneRequestBackend backend(R"({"success":true,"data":{"paused":false}})");
    rt_.port = backend.port();
    rerudad_pause_thread(shell_, true, "Acme", std::nullopt);
    EXPECT_EQ(running_pid(), pid);
    EXPECT_EQ(rt_.rerudad.pause_generation.load(), generation);
  }
  OneRequestBackend backend(R"({"success":true,"data":{"paused":true}})");
  rt_.port = backend.port();
  rerudad_pause_thread(shell_, true, "Acme", std::nullopt);
  EXPECT_EQ(running_pid(), -1);
  // A confirmed pause raises the generation by exactly one, along with stopping the connector.
  EXPECT_EQ(rt_.rerudad.pause_generation.load(), generation + 1);
  const auto log = desktop_log();
  // Both answers are logged with the state the backend reported, not the one asked for, and the
  // stop adds the third line.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "server use of this computer: paused=false");
  EXPECT_EQ(log[1], "server use of this computer: paused=true");
  // The signal and the log size that end this line are left out of the comparison.
  EXPECT_TRUE(log[2].starts_with(
      fmt::format("rerudad stopped pid={} (the owner paused it from the menu bar); ", pid)))
      << log[2];
}

TEST(RerudadLogTest, RotatesAboveFiveMebibytes) {
  testing::TempDir tmp("rotate");
  const fs::path log = tmp / "rerudad.log";
  // 5 x 1024 x 1024 is 5,242,880. A log of exactly that size stays, and one byte more moves it to
  // rerudad.log.1.
  for (const std::uintmax_t size : {5'242'880u, 5'242'881u}) {
    // Clears the result of an earlier pass, so the check below speaks only for the current size.
    fs::remove(tmp / "rerudad.log.1");
    std::ofstream(log).close();
    // Sets the size directly, without writing five mebibytes of text.
    fs::resize_file(log, size);
    rotate_rerudad_log(log);
    const bool rotated = size == 5'242'881u;
    EXPECT_EQ(fs::exists(log), !rotated) << size;
    EXPECT_EQ(fs::exists(tmp / "rerudad.log.1"), rotated) << size;
  }
  // The rotated file from the second pass is still there. The text always says logs/rerudad.log,
  // whichever path was measured.
  EXPECT_EQ(describe_rerudad_log(tmp / "rerudad.log.1"), "logs/rerudad.log has 5242881 bytes");
  EXPECT_TRUE(describe_rerudad_log(tmp / "missing")
                  .starts_with("logs/rerudad.log unreadable (No such file or directory"));
}

TEST(RerudadStopTest, EndsAConnectorThatIgnoresSigtermWithinItsBoundedWaits) {
  testing::TempDir tmp("stop");
  const fs::path prog = tmp / "stubborn";
  // An empty trap makes the shell ignore SIGTERM. The word "ready" and its newline are the 6 bytes
  // that the stop line reports further down.
  std::ofstream(prog) << "#!/bin/sh\ntrap '' TERM\necho ready\nwhile :; do sleep 1; done\n";
  ::chmod(prog.c_str(), 0755);
  platform::SpawnRequest req;
  req.program = prog;
  req.env = {{"PATH", "/usr/bin:/bin"}};
  req.output_file = tmp / "out";
  req.job = platform::kill_on_close_job();
  auto null_in = platform::open_null_device();
  ASSERT_TRUE(null_in);
  req.stdio = {null_in->get(), null_in->get(), null_in->get()};
  auto p = platform::spawn(req);
  ASSERT_TRUE(p) << p.error().message;
  // The trap is set before "ready" is written.
  for (int i = 0; i < 500 && tmp.read("out").empty(); ++i)
    system_clock().sleep_for(std::chrono::milliseconds(10));
  // The pid is filled in on the next line, from the process after it has been moved into the slot.
  RerudadSlot slot = RerudadProcess{"fp", tmp / "out", std::move(*p), 0};
  slot->pid = slot->process.pid();
  const pid_t pid = slot->pid;
  std::vector<std::string> lines;
  // The script ignores SIGTERM, so the 200 ms wait runs out and SIGKILL follows, with up to five
  // seconds for the process to end. This needs the real clock, since an actual process is awaited.
  stop_rerudad(
      slot, "test", [&](std::string_view l) { lines.emplace_back(l); }, system_clock(),
      StopWaits{std::chrono::milliseconds(200), seconds(5)});
  EXPECT_FALSE(slot);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("rerudad stopped pid={} (test); signal: SIGKILL; "
                                  "logs/rerudad.log has 6 bytes",
                                  pid));
  std::vector<std::string> none;
  // The slot is empty by now, so a second stop does nothing and writes no line.
  stop_rerudad(slot, "again", [&](std::string_view l) { none.emplace_back(l); });
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace corvane::desktop
