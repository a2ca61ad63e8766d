#include "corvane/platform/backend_tree.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>

#include "corvane/platform/job.h"
#include "corvane/platform/pipe.h"
#include "test_support.h"

namespace corvane::platform {
namespace {

class TerminateBackendTreeTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    reset_job_cells_for_testing();
    // The parameter: whether the backend job could be made (without it the backend's own
    // process group stands in).
    if (!GetParam()) set_backend_job_for_testing(nullptr);
  }
  void TearDown() override { reset_job_cells_for_testing(); }

  ChildProcess start(std::vector<std::string> args) {
    auto null = open_null_device();
    auto in = make_pipe();
    EXPECT_TRUE(null && in);
    SpawnRequest req;
    req.program = testing::helper_path();
    req.args = std::move(args);
    req.stdio = {in->read.get(), 2, 2};
    req.job = backend_job();
    auto p = spawn(req);
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    ChildProcess child;
    if (p) child.process = std::move(*p);
    child.stdin_pipe = std::move(in->write);
    return child;
  }

  testing::TempDir dir_;
  std::vector<std::string> log_;
  LogSink sink_ = [this](std::string_view line) { log_.emplace_back(line); };
};

TEST_P(TerminateBackendTreeTest, EndsTheTreeRemovesThePidFileAndLogs) {
  const auto pidfile = dir_.path() / "desktop-backend.pid";
  ChildProcess child = start({"tree", (dir_.path() / "pids").string()});
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir_.path() / "pids"); }));
  pid_t c = 0, gc = 0;
  std::istringstream(testing::slurp(dir_.path() / "pids")) >> c >> gc;
  { std::ofstream(pidfile) << c; }
  const pid_t pid = child.process.pid();

  terminate_backend_tree(std::move(child), dir_.path(), sink_);

  EXPECT_EQ(log_, (std::vector<std::string>{fmt::format("stopping backend pid={}", pid),
                                            "backend stopped"}));
  EXPECT_FALSE(std::filesystem::exists(pidfile));
  EXPECT_TRUE(testing::process_gone(c));
  if (GetParam()) {
    EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(gc); }));
  } else {
    // Without a job only the backend's own process group can be reached; the grandchild that
    // left it is the Windows "taskkill /T" gap too. Clean it up here.
    ::kill(gc, SIGKILL);
  }
}

TEST_P(TerminateBackendTreeTest, AnAlreadyExitedBackendStillGetsTheCleanUp) {
  const auto pidfile = dir_.path() / "desktop-backend.pid";
  { std::ofstream(pidfile) << 1; }
  ChildProcess child = start({"exit", "4"});
  ASSERT_TRUE(testing::eventually([&] {
    struct pollfd p = {child.process.pidfd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
  terminate_backend_tree(std::move(child), dir_.path(), sink_);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[1], "backend stopped");
  EXPECT_FALSE(std::filesystem::exists(pidfile));
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutJob, TerminateBackendTreeTest, ::testing::Bool());

}  // namespace
}  // namespace corvane::platform
