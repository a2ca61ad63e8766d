/*
 * Checks both waits on a ManualClock, so limits of minutes cost no real time and the elapsed time
 * can be compared exactly with the number of polls.
 */
#include "corvane/testing/eventually.h"

#include <gtest/gtest.h>

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Eventually, StopsPollingOnceTheConditionHolds) {
  ManualClock clock;
  const auto start = clock.now();
  int polls = 0;
  EXPECT_TRUE(eventually([&] { return ++polls == 4; },
                         {.limit = seconds(60), .every = milliseconds(10), .clock = &clock}));
  EXPECT_EQ(polls, 4);
  // Polls one to three fail and each is followed by a 10 ms sleep; the fourth succeeds without
  // one, which makes 30 ms.
  EXPECT_EQ(clock.now() - start, milliseconds(30));
}

TEST(Eventually, GivesUpAtTheLimitAfterOneLastLook) {
  ManualClock clock;
  const auto start = clock.now();
  // The second wait below starts here and ends 300 s later. Its 7 s steps poll at 294 s and then
  // pass the limit at 301 s, so only the last look can succeed.
  const auto deadline = start + seconds(300);
  // Never true before the deadline: false after waiting the whole limit.
  EXPECT_FALSE(eventually([] { return false; }, {.limit = seconds(300), .clock = &clock}));
  EXPECT_GE(clock.now() - start, seconds(300));
  // True only once the deadline has come: the last look sees it.
  EXPECT_TRUE(eventually([&] { return clock.now() >= deadline + seconds(300); },
                         {.limit = seconds(300), .every = seconds(7), .clock = &clock}));
}

TEST(HoldsThroughout, FailsAtTheFirstPollThatSeesTheConditionFail) {
  ManualClock clock;
  const auto start = clock.now();
  int polls = 0;
  EXPECT_FALSE(holds_throughout([&] { return ++polls < 3; }, seconds(10),
                                {.every = milliseconds(100), .clock = &clock}));
  EXPECT_EQ(polls, 3);
  // Two polls hold, each followed by 100 ms; the third fails at once.
  EXPECT_EQ(clock.now() - start, milliseconds(200));

  polls = 0;
  EXPECT_TRUE(holds_throughout([&] { return ++polls > 0; }, seconds(1),
                               {.every = milliseconds(100), .clock = &clock}));
  EXPECT_GE(polls, 10);
}

}  // namespace
}  // namespace corvane::testing
