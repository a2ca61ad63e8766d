/*
 * Checks that a job takes down a whole process tree, including a grandchild that has moved to its
 * own session. The tests start the helper's "tree" mode, learn both pids from the file it writes,
 * and then end the tree in a different way each time: by terminating the job, dropping it, killing
 * the child, or killing the process that owns the job. The pids must be read before the kill, as
 * the helper writes them only once the grandchild is running.
 */
#include "corvane/platform/job.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "corvane/platform/pipe.h"
#include "corvane/platform/process.h"
#include "test_support.h"

namespace corvane::platform {
namespace {

using testing::eventually;
using testing::process_gone;

struct Tree {
  pid_t child = 0;
  pid_t grandchild = 0;
};

// Waits for the helper's "tree" mode to write its pids.
Tree read_tree(const std::filesystem::path& pidfile) {
  Tree t;
  // The helper renames a finished file into place, so once the path exists both pids can be read
  // whole.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(pidfile); }));
  std::istringstream(testing::slurp(pidfile)) >> t.child >> t.grandchild;
  return t;
}

Result<Process> start_tree(const std::shared_ptr<Job>& job, const std::filesystem::path& pidfile) {
  auto null = open_null_device();
  if (!null) return fail(null.error());
  SpawnRequest req;
  req.program = testing::helper_path();
  req.args = {"tree", pidfile.string()};
  req.stdio = {null->get(), 2, 2};
  req.job = job;
  return spawn(req);
}

TEST(JobTest, TerminateEndsTheTreeIncludingAGrandchildInItsOwnSession) {
  testing::TempDir dir;
  auto job = Job::create();
  ASSERT_TRUE(job);
  auto child = start_tree(*job, dir.path() / "pids");
  ASSERT_TRUE(child) << child.error().message;
  const Tree t = read_tree(dir.path() / "pids");
  // A pid left at 0 by a failed read would make `getsid` below report on the test process itself.
  ASSERT_GT(t.grandchild, 0);
  // The helper writes its own `getpid()`, so this shows that `pid()` names the program and not a
  // process in between.
  EXPECT_EQ(t.child, child->pid());
  EXPECT_EQ(::getsid(t.grandchild), t.grandchild);  // it really left the session
  (*job)->terminate();
  EXPECT_EQ(child->wait().value(), (ExitStatus{0, SIGKILL}));
  // `wait()` above covers the child alone; the grandchild is not ours to wait for, so its end has
  // to be polled.
  EXPECT_TRUE(eventually([&] { return process_gone(t.child) && process_gone(t.grandchild); }));
}

TEST(JobTest, DestroyingTheJobEndsItsTrees) {
  testing::TempDir dir;
  auto job = Job::create();
  ASSERT_TRUE(job);
  auto first = start_tree(*job, dir.path() / "a");
  auto second = start_tree(*job, dir.path() / "b");
  ASSERT_TRUE(first && second);
  const Tree a = read_tree(dir.path() / "a");
  const Tree b = read_tree(dir.path() / "b");
  // Drops the shared pointer held inside the Result. The copies in `start_tree`'s requests are
  // already gone, and the waits below rely on the running processes not keeping the job alive.
  job->reset();
  EXPECT_EQ(first->wait()->signal, SIGKILL);
  EXPECT_EQ(second->wait()->signal, SIGKILL);
  for (pid_t pid : {a.child, a.grandchild, b.child, b.grandchild}) {
    EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
  }
}

TEST(JobTest, OrphansLeftByAnExitedChildAreEnded) {
  testing::TempDir dir;
  auto job = Job::create();
  ASSERT_TRUE(job);
  auto child = start_tree(*job, dir.path() / "pids");
  ASSERT_TRUE(child);
  const Tree t = read_tree(dir.path() / "pids");
  // Only the child dies; its grandchild would otherwise live on, re-parented.
  ASSERT_EQ(::kill(t.child, SIGKILL), 0);
  // The job is still held and was never terminated, so the grandchild's end can only follow from
  // the child's death.
  EXPECT_EQ(child->wait()->signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return process_gone(t.grandchild); }));
}

TEST(JobTest, TreeDiesWhenItsShellIsKilled) {
  testing::TempDir dir;
  const auto pidfile = dir.path() / "pids";
  auto null = open_null_device();
  ASSERT_TRUE(null);
  SpawnRequest req;
  req.program = testing::helper_path();
  req.args = {"shell", pidfile.string()};
  req.stdio = {null->get(), 2, 2};
  auto shell = spawn(req);  // the helper shell itself is in no job of ours
  ASSERT_TRUE(shell) << shell.error().message;
  const Tree t = read_tree(pidfile);
  ASSERT_GT(t.grandchild, 0);
  // Without this check, a tree that had died early would let the last expectation pass for the
  // wrong reason.
  ASSERT_FALSE(process_gone(t.child));
  // SIGKILL lets the shell run no destructor, so the tree must end without any cleanup by the
  // job's owner.
  ASSERT_EQ(::kill(shell->pid(), SIGKILL), 0);
  EXPECT_EQ(shell->wait()->signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return process_gone(t.child) && process_gone(t.grandchild); },
                         std::chrono::seconds(3)));
}

}  // namespace
}  // namespace corvane::platform
