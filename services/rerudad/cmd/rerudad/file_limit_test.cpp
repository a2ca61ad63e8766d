/*
 * Lowers the soft limit of the test process, checks that it is raised again, and puts the saved
 * limits back.
 */
#include "file_limit.h"

#include <gtest/gtest.h>

namespace rerudad::cmd {
namespace {

TEST(raiseOpenFileLimit, LiftsTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 1024) GTEST_SKIP() << "hard limit below 1024";
  rlimit low = saved;
  // The skip above guarantees a hard limit of at least 1024, so 256 leaves room to raise.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(raiseOpenFileLimit(), saved.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
  EXPECT_EQ(raiseOpenFileLimit(), saved.rlim_max) << "already at the hard limit";
  // Limits are process-wide, so later tests would inherit a change.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace rerudad::cmd
