/*
 * Runs real shell processes through the stop, watch and restart paths of the backend and checks
 * log lines, the pid file and which processes survive. A typical test starts a shell with a
 * sleeping grandchild in the fixture's job, puts it into the shared runtime with store_backend,
 * sets serving where the test needs it, and then calls stop_backend, check_backend_exit or
 * backend_restart_thread on that same runtime. A launch in progress is marked with begin_launch
 * before the spawn and ends with store_backend. Deaths are polled for rather than read once,
 * because a signal takes effect some time after it is sent.
 */
#include "corvane/shell/core/backend_stop.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "corvane/platform/job.h"
#include "corvane/platform/pipe.h"
#include "corvane/shell/core/backend_restart.h"
#include "corvane/shell/core/job_cells.h"
#include "corvane/testing/eventually.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Collects log lines under a mutex, so a sink may be called from several threads. The sink
// captures this, so the Lines object has to outlive every copy of the function it hands out.
class Lines {
 public:
  LogFn sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  // Returns a copy taken under the lock, so a matcher can walk it while more lines arrive.
  std::vector<std::string> get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Signal 0 delivers nothing and just asks whether the process can be signalled. The pid > 0 test
// matters because kill gives 0 and negative numbers a meaning of their own: 0 addresses the
// caller's whole process group. An ended process that has not been reaped still counts as alive
// here.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

using corvane::testing::eventually;
using corvane::testing::holds_throughout;

class BackendStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid together with a random number keeps test processes that run side by side out of each
    // other's folder.
    dir_ = fs::temp_directory_path() / ("backend-stop-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "logs");
    auto job = platform::Job::create();
    ASSERT_TRUE(job) << job.error().message;
    job_ = *job;
    // The runtime and the fixture share one job: start() spawns into job_, and the code under test
    // ends the tree through rt_.backend_job. A test that swaps one has to swap the other.
    rt_.backend_job.set(job_);
  }
  void TearDown() override {
    // Ends whatever a test left running, such as a 300 second sleep. The pointer is null after a
    // case without a job.
    if (job_) job_->terminate();
    fs::remove_all(dir_);
  }

  // A shell in the backend job that starts a sleeping grandchild (its pid in `gc`), then runs
  // `then`.
  platform::ChildProcess start(const std::string& then) {
    platform::SpawnRequest req;
    req.program = "/bin/sh";
    // $! is the pid of the background sleep, which becomes the grandchild. What follows decides
    // the fate of the shell: "wait" keeps it as the parent, "exec sleep 300" turns the same pid
    // into a sleep, and "exit 4" ends it while the grandchild lives on.
    req.args = {"-c", "sleep 300 & echo $! > " + (dir_ / "gc").string() + "; " + then};
    req.env = {{"PATH", "/usr/bin:/bin"}};
    req.job = job_;
    auto in = platform::open_null_device();
    auto out = platform::open_append_file("/dev/null");
    // An EXPECT rather than an ASSERT, since ASSERT returns without a value and so works only in
    // functions returning void.
    EXPECT_TRUE(in && out);
    // These are borrowed descriptors; in and out keep ownership and close them on return, so both
    // must stay in scope until spawn has finished.
    req.stdio = {in->get(), out->get(), out->get()};
    auto process = platform::spawn(req);
    if (!process) {
      ADD_FAILURE() << process.error().message;
      return {};
    }
    platform::ChildProcess child;
    child.process = std::move(*process);
    // The shell writes gc some time after the spawn returns. Without this wait a caller could read
    // pid 0 from grandchild().
    EXPECT_TRUE(eventually([&] { return grandchild() > 0; }));
    return child;
  }

  // Gives 0 while the file is missing or still empty, which start() uses as "not there yet".
  pid_t grandchild() {
    std::ifstream in(dir_ / "gc");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

  fs::path dir_;
  std::shared_ptr<platform::Job> job_;
  BackendRuntime rt_;
  Lines lines_;
};

TEST_F(BackendStopTest, StopEndsTheWholeTreeAndRemovesThePidFile) {
  auto child = start("wait");
  // Both pids are noted before the child is moved into the runtime, since the moved-from object
  // can no longer be asked.
  const pid_t pid = child.process.pid();
  const pid_t gc = grandchild();
  write_backend_pid_file(dir_, pid);
  store_backend(rt_, std::move(child));
  rt_.serving = true;

  stop_backend(rt_, dir_, lines_.sink());

  EXPECT_FALSE(rt_.serving);
  EXPECT_THAT(lines_.get(),
              ElementsAre("stopping backend pid=" + std::to_string(pid), "backend stopped"));
  EXPECT_FALSE(fs::exists(backend_pid_file(dir_)));
  EXPECT_TRUE(eventually([&] { return !alive(gc); }));
  // The stop must also have emptied the slot, otherwise a later caller would take a backend that
  // has already ended.
  EXPECT_FALSE(take_backend(rt_));
}

TEST_F(BackendStopTest, TerminateLogsAndRemovesThePidFileWithOrWithoutAJob) {
  struct Case {
    const char* name;
    bool job;     // without one, the backend's process group stands in
    bool exited;  // the backend ended before the stop
  } cases[] = {{"job, running", true, false},
               {"no job, running", false, false},
               {"job, already exited", true, true},
               {"no job, already exited", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's job is replaced for every case, and a null job selects the process group path.
    job_ = c.job ? platform::kill_on_close_job() : nullptr;
    ASSERT_EQ(job_ != nullptr, c.job);
    rt_.backend_job.set(job_);
    // A gc file from the previous case would satisfy the wait in start() at once and give the old
    // pid.
    fs::remove(dir_ / "gc");
    Lines lines;
    auto child = start(c.exited ? "exit 4" : "exec sleep 300");
    const pid_t pid = child.process.pid();
    const pid_t gc = grandchild();
    write_backend_pid_file(dir_, pid);
    // try_wait yields an outer result for the call and an inner optional for the exit code. The
    // loop goes on until the inner one is set, so the stop really meets a backend that has ended.
    if (c.exited) {
      ASSERT_TRUE(eventually([&] {
        auto ended = child.process.try_wait();
        return ended && ended->has_value();
      }));
    }

    terminate_backend_tree(rt_, std::move(child), dir_, lines.sink());

    EXPECT_THAT(lines.get(),
                ElementsAre("stopping backend pid=" + std::to_string(pid), "backend stopped"));
    EXPECT_FALSE(fs::exists(backend_pid_file(dir_)));
    // Checked without polling: alive() also counts unreaped processes, so the backend has to be
    // both ended and reaped when the call returns.
    EXPECT_FALSE(alive(pid));
    if (c.job || !c.exited) {
      EXPECT_TRUE(eventually([&] { return !alive(gc); }));
    } else {
      // The group of an ended backend is gone; a grandchild that outlived it is out of reach
      // without a job (as with taskkill /T). Clean it up here.
      ::kill(gc, SIGKILL);
    }
  }
}

TEST_F(BackendStopTest, StopWithoutABackendLogsNothing) {
  stop_backend(rt_, dir_, lines_.sink());
  EXPECT_THAT(lines_.get(), IsEmpty());
}

TEST_F(BackendStopTest, WatchReportsOneDeathOfAServingBackend) {
  auto child = start("exec sleep 300");
  const pid_t pid = child.process.pid();
  const pid_t gc = grandchild();
  write_backend_pid_file(dir_, pid);
  store_backend(rt_, std::move(child));
  rt_.serving = true;
  int stopped_pages = 0;
  auto show = [&] { ++stopped_pages; };

  // Still running: nothing happens.
  EXPECT_FALSE(check_backend_exit(rt_, dir_, lines_.sink(), show));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The kill returns before the process has ended. Waiting for the exit code makes the next check
  // see the death for certain.
  ASSERT_TRUE(eventually([&] { return backend_exit_code(rt_).has_value(); }));

  // 137 is 128 + 9, the shell convention for death by SIGKILL. The first check reports it, and the
  // second finds nothing left to report, so the page counter stays at 1.
  EXPECT_EQ(check_backend_exit(rt_, dir_, lines_.sink(), show), "exit code: 137");
  EXPECT_FALSE(check_backend_exit(rt_, dir_, lines_.sink(), show));
  EXPECT_THAT(lines_.get(), ElementsAre("backend exited unexpectedly (exit code: 137)"));
  EXPECT_EQ(stopped_pages, 1);
  EXPECT_FALSE(rt_.serving);
  EXPECT_FALSE(fs::exists(backend_pid_file(dir_)));
  EXPECT_TRUE(eventually([&] { return !alive(gc); }));
}

// The serving flag is left unset here, so an exit with code 3 gives no result and no log line, and
// the child stays in the slot.
TEST_F(BackendStopTest, WatchIsSilentUntilTheBackendServes) {
  auto child = start("exit 3");
  store_backend(rt_, std::move(child));
  ASSERT_TRUE(eventually([&] { return backend_exit_code(rt_) == 3u; }));
  EXPECT_FALSE(check_backend_exit(rt_, dir_, lines_.sink(), [] {}));
  EXPECT_THAT(lines_.get(), IsEmpty());
  EXPECT_TRUE(take_backend(rt_));  // left for the start supervision to report
}

TEST_F(BackendStopTest, WatchNeverEndsABackendBeingSpawned) {
  auto dead = start("exit 1");
  store_backend(rt_, std::move(dead));
  rt_.serving = true;
  ASSERT_TRUE(eventually([&] { return backend_exit_code(rt_).has_value(); }));
  // A restart is spawning a fresh backend into the same job right now.
  begin_launch(rt_);
  auto fresh = start("exec sleep 300");
  const pid_t fresh_pid = fresh.process.pid();
  write_backend_pid_file(dir_, fresh_pid);

  // The old backend's death is still reported, but because of begin_launch the check must leave
  // the shared job and the pid file alone, as both now belong to the fresh backend.
  EXPECT_EQ(check_backend_exit(rt_, dir_, lines_.sink(), [] {}), "exit code: 1");
  // A kill lands a moment after it is sent: the fresh backend must live through a window.
  EXPECT_TRUE(holds_throughout(
      [&] {
        auto ended = fresh.process.try_wait();  // a zombie still answers kill(pid, 0)
        return alive(fresh_pid) && ended && !ended->has_value();
      },
      std::chrono::milliseconds(200)));
  EXPECT_TRUE(fs::exists(backend_pid_file(dir_)));
  // Storing the fresh child completes the launch, after which an ordinary stop can end it.
  store_backend(rt_, std::move(fresh));
  stop_backend(rt_, dir_, lines_.sink());
  EXPECT_TRUE(eventually([&] { return !alive(fresh_pid); }));
}

// Restarts requested one right after another, each thread started at once as the IPC command
// does: whatever order the threads take their turns in, one backend is left, and only it is
// supervised. With the turn held elsewhere (a stop in progress) the queued requests collapse
// into a single launch.
TEST_F(BackendStopTest, OverlappingRestartsEndWithExactlyOneSupervisedBackend) {
  for (const bool turn_held : {false, true}) {
    SCOPED_TRACE(turn_held ? "queued behind a held turn" : "staggered");
    ManualClock clock;
    // Guards events, launched and supervised, which the hooks fill from the restart threads.
    std::mutex mu;
    std::vector<std::string> events;
    std::vector<pid_t> launched;
    std::vector<pid_t> supervised;
    auto note = [&](std::string e) {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    };
    RestartHooks hooks;
    hooks.clock = &clock;
    // Keeps just the start of a stop, so events holds the order of stop, launch-begin and
    // launch-end.
    hooks.log = [&](std::string_view line) {
      if (line.starts_with("stopping backend")) note("stop");
    };
    hooks.launch = [&]() -> Result<void> {
      note("launch-begin");
      begin_launch(rt_);
      auto child = start("exec sleep 300");
      {
        std::lock_guard lock(mu);
        launched.push_back(child.process.pid());
      }
      // At 50 ms the launch outlasts the 20 ms between staggered requests, so later requests
      // arrive while an earlier launch is still under way.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      store_backend(rt_, std::move(child));
      note("launch-end");
      return {};
    };
    hooks.has_main_window = [] { return true; };
    hooks.supervise = [&] {
      // The slot lock is taken before mu. The launch hook releases mu before it calls
      // store_backend, which keeps mu the innermost lock.
      std::lock_guard slot(rt_.slot.mu);
      std::lock_guard lock(mu);
      // An empty slot is noted as 0, which would fail the comparison with the last launched pid.
      supervised.push_back(rt_.slot.child ? rt_.slot.child->process.pid() : 0);
    };
    hooks.call_failed_hook = [] { FAIL() << "no failure expected"; };

    std::vector<std::thread> threads;
    auto request_three = [&] {
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(request_backend_restart(
            rt_, 47080, [](std::string_view) {}, [] {},
            [&](std::uint64_t ticket) {
              // The ticket is captured by value because the parameter is gone once the callback
              // returns, while the thread still needs it.
              threads.emplace_back(
                  [&, ticket] { backend_restart_thread(rt_, dir_, hooks, ticket); });
            }));
        if (!turn_held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    if (turn_held) {
      // The turn is held until the end of this block, after the third request. By then the first
      // two tickets are outdated, so one launch remains.
      BackendTurn held(rt_.turns);
      request_three();
    } else {
      request_three();
    }
    for (auto& t : threads) t.join();

    // Each launch completes before the next restart's stop begins.
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i] == "launch-begin") {
        ASSERT_LT(i + 1, events.size());
        EXPECT_EQ(events[i + 1], "launch-end");
      }
    }
    // The iterator end() - 1 and the call to back() below need at least one element.
    ASSERT_FALSE(launched.empty());
    ASSERT_LE(launched.size(), 3u);
    if (turn_held) EXPECT_EQ(launched.size(), 1u);
    // The earlier backends were stopped by the later restarts; only the last one runs, and it
    // is the one supervised, once.
    EXPECT_TRUE(
        eventually([&] { return std::none_of(launched.begin(), launched.end() - 1, alive); }));
    EXPECT_TRUE(alive(launched.back()));
    EXPECT_EQ(supervised, std::vector<pid_t>{launched.back()});
    // Ends the survivor so that the second pass starts with an empty slot.
    stop_backend(rt_, dir_, [](std::string_view) {});
  }
}

TEST_F(BackendStopTest, RestartRequestsAndFailedLaunches) {
  Lines lines;
  bool shown = false, started = false;
  // Port 0 is refused before either callback runs.
  EXPECT_EQ(request_backend_restart(
                rt_, 0, lines.sink(), [&] { shown = true; }, [&](std::uint64_t) { started = true; })
                .error()
                .message,
            "no port chosen");
  EXPECT_FALSE(shown || started);

  rt_.serving = true;
  ASSERT_TRUE(request_backend_restart(
      rt_, 47080, lines.sink(), [&] { shown = true; }, [&](std::uint64_t) { started = true; }));
  EXPECT_TRUE(shown && started);
  // An accepted request clears serving at once, so the watch does not take the coming stop for an
  // unexpected death.
  EXPECT_FALSE(rt_.serving);

  ManualClock clock;
  RestartHooks hooks;
  hooks.clock = &clock;
  hooks.log = lines.sink();
  hooks.launch = [] { return Result<void>(fail("cannot locate the install directory")); };
  hooks.has_main_window = [] { return true; };
  int failed_hooks = 0;
  hooks.call_failed_hook = [&] { ++failed_hooks; };
  hooks.supervise = [] { FAIL() << "nothing to supervise"; };
  // Run directly on this thread. The current counter value is the ticket of the newest request, so
  // the launch is attempted; no backend is stored, hence no "stopping backend" line among the two
  // expected.
  backend_restart_thread(rt_, dir_, hooks, rt_.restart_requests.load());
  EXPECT_THAT(lines.get(), ElementsAre("restart_backend requested",
                                       "backend respawn failed: cannot locate the install "
                                       "directory"));
  EXPECT_EQ(failed_hooks, 1);

  // The thread of an older request leaves everything to the newer one: no stop, no launch, no
  // failure shown.
  hooks.launch = [] { return Result<void>(fail("an older request must not launch")); };
  backend_restart_thread(rt_, dir_, hooks, rt_.restart_requests.load() - 1);
  EXPECT_EQ(lines.get().size(), 2u);
  EXPECT_EQ(failed_hooks, 1);
}

}  // namespace
}  // namespace corvane::desktop
