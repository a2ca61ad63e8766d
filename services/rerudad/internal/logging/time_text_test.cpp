/*
 * Checks the stamps against fixed instants, and the local form by shape alone, since its offset
 * depends on the machine's time zone.
 */
#include "logging/time_text.h"

#include <gtest/gtest.h>

namespace rerudad::logging {
namespace {

using namespace std::chrono_literals;

TEST(TimeText, Rfc3339WithMillisecondsAndOffset) {
  // 2026-12-21T19:20:05.123Z
  const std::chrono::system_clock::time_point t{1'797'880'805'123ms + 456us};
  // The extra 456 us are floored away.
  EXPECT_EQ(rfc3339Millis(t, 0s), "2026-12-21T19:20:05.123Z");
  EXPECT_EQ(rfc3339Millis(t, 5h + 30min), "2026-12-22T00:50:05.123+05:30");
  EXPECT_EQ(rfc3339Millis(t, -8h), "2026-12-21T11:20:05.123-08:00");
  EXPECT_EQ(rfc3339Millis(std::chrono::system_clock::time_point{}, 0s), "1970-01-01T00:00:00.000Z");
}

TEST(TimeText, LocalTimeHasTheFullForm) {
  const std::string s = localTimeText(std::chrono::system_clock::now());
  // 24 is the length of the "Z" form, the shorter one; stopping here keeps the indexes below in
  // range.
  ASSERT_GE(s.size(), 24u);
  EXPECT_EQ(s[10], 'T');
  EXPECT_EQ(s[19], '.');
  EXPECT_TRUE(s.back() == 'Z' || s[s.size() - 3] == ':') << s;
}

}  // namespace
}  // namespace rerudad::logging
