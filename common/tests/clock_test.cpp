/*
 * Checks that sleeping on a ManualClock moves its now() and wall_now() forward together by exactly
 * the duration asked for.
 */
#include "corvane/common/clock.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ManualClock, SleepAdvancesBothClocks) {
  ManualClock c;
  const auto m0 = c.now();
  const auto w0 = c.wall_now();
  c.sleep_for(std::chrono::seconds(300));
  EXPECT_EQ(c.now() - m0, std::chrono::seconds(300));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(c.wall_now() - w0).count(), 300);
}

}  // namespace
}  // namespace corvane
