#include "corvane/platform/backend_tree.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "corvane/platform/job.h"
#include "corvane/platform/pipe.h"
#include "test_support.h"

namespace corvane::platform {
namespace {

class EndChildTreeTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The parameter: whether the child runs in a job (without one the child's own process
    // group stands in).
    if (GetParam()) job_ = kill_on_close_job();
    ASSERT_EQ(job_ != nullptr, GetParam());
  }

  ChildProcess start(std::vector<std::string> args) {
    auto null = open_null_device();
    auto in = make_pipe();
    EXPECT_TRUE(null && in);
    SpawnRequest req;
    req.program = testing::helper_path();
    req.args = std::move(args);
    req.stdio = {in->read.get(), 2, 2};
    req.job = job_;
    auto p = spawn(req);
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    ChildProcess child;
    if (p) child.process = std::move(*p);
    child.stdin_pipe = std::move(in->write);
    return child;
  }

  std::shared_ptr<Job> job_;
  testing::TempDir dir_;
};

TEST_P(EndChildTreeTest, EndsTheTree) {
  ChildProcess child = start({"tree", (dir_.path() / "pids").string()});
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir_.path() / "pids"); }));
  pid_t c = 0, gc = 0;
  std::istringstream(testing::slurp(dir_.path() / "pids")) >> c >> gc;
  const pid_t pid = child.process.pid();

  end_child_tree(std::move(child), job_);

  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_TRUE(testing::process_gone(c));
  if (GetParam()) {
    EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(gc); }));
  } else {
    // Without a job only the backend's own process group can be reached; the grandchild that
    // left it is the Windows "taskkill /T" gap too. Clean it up here.
    ::kill(gc, SIGKILL);
  }
}

TEST_P(EndChildTreeTest, AnAlreadyExitedChildIsReaped) {
  ChildProcess child = start({"exit", "4"});
  const pid_t pid = child.process.pid();
  ASSERT_TRUE(testing::eventually([&] {
    struct pollfd p = {child.process.pidfd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
  end_child_tree(std::move(child), job_);
  EXPECT_TRUE(testing::process_gone(pid));  // waited for: not even a zombie is left
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutJob, EndChildTreeTest, ::testing::Bool());

}  // namespace
}  // namespace corvane::platform
