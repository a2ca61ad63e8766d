/*
 * Exercises process spawning against a real helper program, whose first argument selects what it
 * does, such as printing its environment, listing its descriptors, creating a file, sleeping or
 * exiting with a code. Tests that look at the output go mostly through run_helper, which supplies
 * the standard streams and drains the pipe. Tests that need the live process fill in the whole
 * SpawnRequest and call spawn, or create_process where the state before the program starts
 * matters. Several cases run with and without a job and must give the same results both ways.
 */
#include "corvane/platform/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "corvane/platform/job.h"
#include "corvane/platform/pipe.h"
#include "test_support.h"

namespace corvane::platform {
namespace {

using testing::helper_path;
using testing::read_all;
using testing::TempDir;

// Runs the helper with `args`, its standard output on a pipe; answers the exit status and what
// it printed.
struct HelperRun {
  ExitStatus status;
  std::string out;
};
// Overwrites the program and the standard streams of the request, so callers set only the
// remaining fields. The child's standard error is descriptor 2 of the test itself.
HelperRun run_helper(SpawnRequest req) {
  auto null = open_null_device();
  auto out = make_pipe();
  EXPECT_TRUE(null && out);
  req.program = helper_path();
  req.stdio = {null->get(), out->write.get(), 2};
  auto child = spawn(req);
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  // The parent's write end has to be closed before reading: a pipe reports end of file only when
  // no write end is open, and read_all loops until then.
  out->write.reset();
  HelperRun r;
  // Reading comes before waiting, because a child that fills the pipe blocks in its write and
  // would not exit while nobody reads.
  r.out = read_all(out->read.get());
  if (child) r.status = *child->wait();
  return r;
}

TEST(SpawnTest, ChildSeesExactlyTheGivenEnvironment) {
  ::setenv("PLATFORM_TEST_LEAK", "must not reach the child", 1);
  SpawnRequest req;
  req.args = {"env"};
  // Deliberately unsorted: the entries are expected in the order of the request, and an empty
  // value stays as `EMPTY=`. The variable set above would show up as a further line.
  req.env = {{"B", "2"}, {"A", "1"}, {"EMPTY", ""}};
  const HelperRun r = run_helper(req);
  EXPECT_EQ(r.status, (ExitStatus{0, 0}));
  EXPECT_EQ(r.out, "B=2\nA=1\nEMPTY=\n");
}

TEST(SpawnTest, ChildSeesOnlyStandardAndListedDescriptors) {
  // Descriptors of this process without close-on-exec must not leak either.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto a = pipe_with_payload("a");
  auto b = pipe_with_payload("b");
  ASSERT_TRUE(a && b);
  SpawnRequest req;
  req.args = {"fds"};
  // Crossed numbers: a's descriptor may well be one of the targets of the other mapping.
  req.extra_fds = {{a->get(), 9}, {b->get(), 3}};
  const HelperRun r = run_helper(req);
  ::close(leaky);
  // Only the three standard descriptors and the two targets may be open. The number of `leaky`, or
  // a pipe's original number that is not also a target, would appear as an extra entry.
  EXPECT_EQ(r.out, "0 1 2 3 9\n");
}

TEST(SpawnTest, ListedDescriptorsArriveAtTheirNumbers) {
  auto a = pipe_with_payload("first");
  auto b = pipe_with_payload("second");
  ASSERT_TRUE(a && b);
  // The helper prints what it reads from the target number, so the payload shows which pipe
  // arrived there; a list of open descriptors shows only that something did.
  for (auto [fd, target, want] : {std::tuple{a->get(), 4, "first"}, {b->get(), 3, "second"}}) {
    SpawnRequest req;
    req.args = {"read-fd", std::to_string(target)};
    req.extra_fds = {{fd, target}};
    EXPECT_EQ(run_helper(req).out, want);
  }
}

TEST(SpawnTest, OutputFileTakesStandardOutputAndErrorAppending) {
  TempDir dir;
  const auto log = dir.path() / "child.log";
  { std::ofstream(log) << "earlier\n"; }
  auto null = open_null_device();
  ASSERT_TRUE(null);
  SpawnRequest req;
  req.program = helper_path();
  req.args = {"env"};
  req.env = {{"X", "1"}};
  // Output and error are left at -1 because output_file takes the place of both. Without such a
  // file a -1 is refused as a null handle.
  req.stdio = {null->get(), -1, -1};
  req.output_file = log;
  auto child = spawn(req);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->wait()->code, 0);
  // The line written beforehand must survive, which it would not if the file were truncated on
  // opening.
  EXPECT_EQ(testing::slurp(log), "earlier\nX=1\n");
}

TEST(SpawnTest, WorkingDirectoryIsApplied) {
  TempDir dir;
  SpawnRequest req;
  // The relative name resolves against the child's working directory, so the marker appears in the
  // temporary directory only if `cwd` took effect.
  req.args = {"touch", "marker"};
  req.cwd = dir.path();
  EXPECT_EQ(run_helper(req).status.code, 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "marker"));
}

TEST(SpawnTest, ChildWaitsAtTheGateUntilReleased) {
  TempDir dir;
  const auto marker = dir.path() / "ran";
  auto null = open_null_device();
  ASSERT_TRUE(null);
  auto job = Job::create();
  ASSERT_TRUE(job);
  SpawnRequest req;
  req.program = helper_path();
  req.args = {"touch", marker.string()};
  req.stdio = {null->get(), 2, 2};
  req.job = *job;
  // Splits the spawn in two: the pending child already has a pid, but its program starts only on
  // release().
  auto pending = create_process(req);
  ASSERT_TRUE(pending) << pending.error().message;
  // Held at the gate, the child is still the forked image of this test: the program has not
  // been executed, so it cannot have run.
  const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pending->pid()));
  EXPECT_EQ(exe, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Releasing can fail as well, so its result is checked before the process is waited for.
  auto child = pending->release();
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->wait()->code, 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(SpawnTest, AnUnreleasedChildNeverRunsItsProgram) {
  TempDir dir;
  const auto marker = dir.path() / "ran";
  auto null = open_null_device();
  ASSERT_TRUE(null);
  // Declared outside the block because it is needed after the pending child has been destroyed.
  pid_t pid;
  {
    SpawnRequest req;
    req.program = helper_path();
    req.args = {"touch", marker.string()};
    req.stdio = {null->get(), 2, 2};
    // It is never released. Leaving the block destroys it, which must both end and reap the child:
    // a zombie would still answer for its pid and fail the check below.
    auto pending = create_process(req);
    ASSERT_TRUE(pending);
    pid = pending->pid();
  }
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(SpawnTest, ExitStatusesAreReported) {
  struct Case {
    std::vector<std::string> args;
    ExitStatus want;
  };
  // The second number of a status is the signal, 0 after a normal exit. 255 is the largest code
  // that the eight bits of a POSIX exit status can hold.
  const Case cases[] = {
      {{"exit", "0"}, {0, 0}}, {{"exit", "3"}, {3, 0}}, {{"exit", "255"}, {255, 0}}};
  for (bool in_job : {false, true}) {
    for (const auto& c : cases) {
      SpawnRequest req;
      req.args = c.args;
      if (in_job) req.job = kill_on_close_job();
      EXPECT_EQ(run_helper(req).status, c.want) << c.args[1] << " in_job=" << in_job;
    }
  }
}

TEST(SpawnTest, TerminateKillsAndWaitTimesOutOnTheInjectedClock) {
  auto null = open_null_device();
  ASSERT_TRUE(null);
  for (bool in_job : {false, true}) {
    SpawnRequest req;
    req.program = helper_path();
    req.args = {"sleep"};
    req.stdio = {null->get(), 2, 2};
    if (in_job) req.job = kill_on_close_job();
    auto child = spawn(req);
    ASSERT_TRUE(child) << child.error().message;
    // The result has two layers: the call succeeded, and the nullopt inside says that the child
    // has not ended yet.
    EXPECT_EQ(child->try_wait().value(), std::nullopt);
    // The test never advances this clock itself, so the 300 seconds found on it afterwards must
    // have been spent by wait_for, which takes its time from the clock it is given.
    ManualClock clock;
    const auto start = clock.now();
    EXPECT_EQ(child->wait_for(clock, std::chrono::seconds(300)).value(), std::nullopt);
    EXPECT_GE(clock.now() - start, std::chrono::seconds(300));
    ASSERT_TRUE(child->terminate());
    EXPECT_EQ(child->wait().value(), (ExitStatus{0, SIGKILL}));
    EXPECT_EQ(child->try_wait().value(), (ExitStatus{0, SIGKILL}));  // kept once reaped
    EXPECT_TRUE(child->terminate());                                 // an ended child is no error
    // The waits above have reaped the child, so not even a zombie holds the pid.
    EXPECT_TRUE(testing::process_gone(child->pid()));
  }
}

TEST(SpawnTest, SeveralThreadsMayWaitWhileAnotherTerminates) {
  auto null = open_null_device();
  ASSERT_TRUE(null);
  SpawnRequest req;
  req.program = helper_path();
  req.args = {"sleep"};
  req.stdio = {null->get(), 2, 2};
  req.job = kill_on_close_job();
  auto child = spawn(req);
  ASSERT_TRUE(child);
  std::vector<std::thread> waiters;
  // Sized before the threads start, because each one writes to its own element through a reference
  // that growth of the vector would invalidate. Starting from a failure exposes a thread that
  // stored nothing.
  std::vector<Result<ExitStatus>> seen(3, fail("not waited"));
  for (auto& s : seen) waiters.emplace_back([&child, &s] { s = child->wait(); });
  // Nothing orders this against the waiters: a wait may begin before or after the kill, and each
  // must answer with the same status.
  ASSERT_TRUE(child->terminate());
  for (auto& t : waiters) t.join();
  for (const auto& s : seen) {
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(*s, (ExitStatus{0, SIGKILL}));
  }
}

TEST(SpawnTest, InvalidRequestsAreRefused) {
  auto null = open_null_device();
  ASSERT_TRUE(null);
  const int in = null->get();
  struct Case {
    const char* name;
    // Spoils one thing in an otherwise valid request, so the message can be put down to that
    // change.
    std::function<void(SpawnRequest&)> change;
    std::string want;
  };
  // Explicit lengths keep the embedded NULs: "/bin/x\0y" with length 8 is six characters, the NUL
  // and one more, whereas the bare literal would end after six.
  const Case cases[] = {
      {"nul in program", [](SpawnRequest& r) { r.program = std::string("/bin/x\0y", 8); },
       "a NUL inside a path or argument"},
      {"nul in argument", [](SpawnRequest& r) { r.args = {std::string("a\0b", 3)}; },
       "a NUL inside a path or argument"},
      {"empty env name",
       [](SpawnRequest& r) {
         r.env = {{"", "v"}};
       },
       "an environment entry Windows cannot hold"},
      {"equals in name",
       [](SpawnRequest& r) {
         r.env = {{"=C:", "v"}};
       },
       "an environment entry Windows cannot hold"},
      {"nul in value",
       [](SpawnRequest& r) {
         r.env = {{"A", std::string("x\0", 2)}};
       },
       "an environment entry Windows cannot hold"},
      {"no stdin", [](SpawnRequest& r) { r.stdio.in = -1; }, "a null handle"},
      {"no stderr", [](SpawnRequest& r) { r.stdio.err = -1; }, "a null handle"},
      {"negative extra",
       [](SpawnRequest& r) {
         r.extra_fds = {{-1, 3}};
       },
       "a null handle"},
      {"extra over stdout",
       [in](SpawnRequest& r) {
         // Descriptor 1 is already the target of the standard output stream.
         r.extra_fds = {{in, 1}};
       },
       "two inherited handles at descriptor 1"},
      {"two at one number",
       [in](SpawnRequest& r) {
         // Even one source listed twice for the same target is a clash.
         r.extra_fds = {{in, 5}, {in, 5}};
       },
       "two inherited handles at descriptor 5"},
      {"closed source",
       [](SpawnRequest& r) {
         // Relies on descriptor 1000 not being open in the test process.
         r.extra_fds = {{1000, 3}};
       },
       "Bad file descriptor (os error 9)"},
      {"missing program", [](SpawnRequest& r) { r.program = "/nonexistent/rerudad"; },
       "No such file or directory (os error 2)"},
      {"missing cwd", [](SpawnRequest& r) { r.cwd = "/nonexistent/dir"; },
       "No such file or directory (os error 2)"},
  };
  for (bool in_job : {false, true}) {
    for (const auto& c : cases) {
      SpawnRequest req;
      req.program = helper_path();
      req.args = {"exit", "0"};
      req.stdio = {in, 2, 2};
      if (in_job) req.job = kill_on_close_job();
      // Applied last, so that a case can override any of the defaults set above.
      c.change(req);
      auto child = spawn(req);
      ASSERT_FALSE(child) << c.name;
      EXPECT_EQ(child.error().message, c.want) << c.name << " in_job=" << in_job;
    }
  }
}

}  // namespace
}  // namespace corvane::platform
