#include "logging/duration_text.h"

#include <gtest/gtest.h>

namespace rerudad::logging {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, WritesUnitLettersLikeTheLogsShowThem) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {2500us, "2.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {3661s + 1ms, "1h1m1.001s"},
      {-1500ms, "-1.5s"},
      {600s, "10m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.d.count();
}

TEST(DurationText, HandlesTheExtremes) {
  EXPECT_EQ(DurationText(std::chrono::nanoseconds::max()), "2562047h47m16.854775807s");
  EXPECT_EQ(DurationText(std::chrono::nanoseconds::min()), "-2562047h47m16.854775808s");
}

}  // namespace
}  // namespace rerudad::logging
