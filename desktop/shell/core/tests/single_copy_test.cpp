/*
 * Checks how a launch finds out whether it is the first copy for a data directory. The first claim
 * gets a lock that lasts as long as its claim object keeps it; a later claim is told of the other
 * copy and gets no lock. A leftover backend pid file is removed by a launch that goes ahead, but
 * kept by one that hands over, since it then belongs to the running copy. The claims are made
 * within one process, so the lock has to conflict there too.
 */
#include "corvane/shell/core/single_copy.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SingleCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random number keep parallel or repeated runs out of each other's
    // directories.
    root_ = fs::temp_directory_path() / ("single-copy-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "run");
    // The run folder stands in for the user's runtime directory, which is meant to be accessible
    // to its owner alone.
    fs::permissions(root_ / "run", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(root_); }

  platform::EnvLookup env(std::map<std::string, std::string> extra = {}) {
    // Set last, so it overrides a value passed in by a test. Without it the claims would not be
    // tied to this test's own folder.
    extra["XDG_RUNTIME_DIR"] = (root_ / "run").string();
    return [extra](std::string_view name) -> std::optional<std::string> {
      auto it = extra.find(std::string(name));
      if (it == extra.end()) return std::nullopt;
      return it->second;
    };
  }
  LogFn sink() {
    // The callback keeps a pointer to the fixture, whose lines_ outlives the claims made in a test
    // body.
    return [this](std::string_view line) { lines_.emplace_back(line); };
  }
  void write_pid_file() { std::ofstream(root_ / "data" / "desktop-backend.pid") << 4242; }
  bool pid_file_exists() { return fs::exists(root_ / "data" / "desktop-backend.pid"); }

  fs::path root_;
  std::vector<std::string> lines_;
};

TEST_F(SingleCopyTest, FirstCopyKeepsTheLockAndClearsAStalePidFile) {
  write_pid_file();
  // The claim must stay in a named variable: dropping it would release the lock, and the second
  // launch would become the first.
  SingleCopyClaim first = claim_single_instance(root_ / "data", "ai.test.app", env(), sink());
  EXPECT_FALSE(first.another_copy);
  ASSERT_TRUE(first.lock);
  EXPECT_FALSE(pid_file_exists());
  EXPECT_THAT(lines_,
              ElementsAre("removing stale backend pid file (the job object ended that tree)"));

  // While the first copy holds the lock a later launch hands over and keeps the running copy's
  // pid file.
  lines_.clear();
  write_pid_file();
  SingleCopyClaim second = claim_single_instance(root_ / "data", "ai.test.app", env(), sink());
  EXPECT_TRUE(second.another_copy);
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(pid_file_exists());
  EXPECT_THAT(lines_,
              ElementsAre("another copy of Corvane is running: this launch hands over to it"));

  // Once the first copy ends, a launch is first again.
  first.lock.reset();
  // The earlier messages are dropped once the lock is released, before the third launch claims it.
  lines_.clear();
  SingleCopyClaim third = claim_single_instance(root_ / "data", "ai.test.app", env(), sink());
  EXPECT_FALSE(third.another_copy);
  EXPECT_TRUE(third.lock);
}

TEST_F(SingleCopyTest, PinnedTestLaunchSkipsTheLockButStillClearsThePidFile) {
  // The holder keeps the lock throughout, so a pinned launch that tried for it would report
  // another copy.
  SingleCopyClaim holder = claim_single_instance(root_ / "data", "ai.test.app", env(), sink());
  ASSERT_TRUE(holder.lock);
  write_pid_file();
  lines_.clear();
  SingleCopyClaim pinned = claim_single_instance(root_ / "data", "ai.test.app",
                                                 env({{"CORVANE_DESKTOP_PORT", ""}}), sink());
  // Having no lock does not mean being second: the pinned launch reports neither, so callers have
  // to test another_copy and not the lock.
  EXPECT_FALSE(pinned.another_copy);
  EXPECT_FALSE(pinned.lock);
  EXPECT_FALSE(pid_file_exists());
  EXPECT_THAT(lines_,
              ElementsAre("removing stale backend pid file (the job object ended that tree)"));
}

TEST_F(SingleCopyTest, NothingToClearLogsNothing) {
  SingleCopyClaim claim = claim_single_instance(root_ / "data", "ai.test.app", env(), sink());
  EXPECT_TRUE(claim.lock);
  EXPECT_THAT(lines_, IsEmpty());
}

}  // namespace
}  // namespace corvane::desktop
