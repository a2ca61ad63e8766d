/*
 * Tests the rule that decides whether a stored app choice still counts, and the record that holds
 * the choice between commands. The rule gets the copy, page, time and identifier as arguments, so
 * no clock is needed; the record is then taken through replacing, conditional clearing and
 * breaking.
 */
#include "corvane/shell/computer_use/recent_app_choice.h"

#include <gtest/gtest.h>

namespace corvane::desktop {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(RecentChoiceMatch, OneAppSamePageWithin120Seconds) {
  // Starts at 1000 seconds, so the row that looks 500 seconds back still has a positive time.
  const Clock::TimePoint t0{seconds(1000)};
  const AppChoice one{{{"com.example.notes", "Notes"}}, "/chat/a/thread/b", t0};
  const AppChoice two{
      {{"com.example.notes", "Notes"}, {"com.example.mail", "Mail"}}, "/chat/a/thread/b", t0};
  const struct {
    const char* name;
    std::optional<AppChoice> copy;
    std::string page;
    Clock::TimePoint now;
    std::string id;
    bool matches;
  } cases[] = {
      {"119 s", one, one.page, t0 + seconds(119), "com.example.notes", true},
      {"exactly 120 s", one, one.page, t0 + seconds(120), "com.example.notes", true},
      {"120 s and 1 ns", one, one.page, t0 + seconds(120) + nanoseconds(1), "com.example.notes",
       false},
      {"121 s", one, one.page, t0 + seconds(121), "com.example.notes", false},
      {"moment after now", one, one.page, t0 - seconds(500), "com.example.notes", true},
      {"other page", one, "/chat/c/thread/d", t0, "com.example.notes", false},
      {"two apps", two, two.page, t0, "com.example.notes", false},
      {"case differs", one, one.page, t0, "com.example.Notes", false},
      {"no copy", std::nullopt, one.page, t0, "com.example.notes", false},
  };
  for (const auto& c : cases) {
    auto app = match_recent_choice(c.copy, c.page, c.now, c.id);
    EXPECT_EQ(app.has_value(), c.matches) << c.name;
    if (app) EXPECT_EQ(*app, (ApprovedApp{"com.example.notes", "Notes"}));
  }
  // A save takes any number of apps under the same freshness rule.
  EXPECT_EQ(recent_choice_apps(two, two.page, t0 + seconds(120)), two.apps);
  EXPECT_FALSE(recent_choice_apps(two, two.page, t0 + seconds(121)));
}

// Clearing compares the whole choice, moment included, so a command that finishes late cannot
// remove a choice made after the one it used. Clearing with no value changes nothing.
TEST(RecentChoiceRecord, ClearsOnlyTheSameChoiceAndStaysBrokenOnceBroken) {
  RecentAppChoice record;
  const AppChoice first{{{"a.b", "A"}}, "/p", Clock::TimePoint{seconds(1)}};
  const AppChoice newer{{{"a.b", "A"}}, "/p", Clock::TimePoint{seconds(1) + nanoseconds(1)}};
  ASSERT_TRUE(record.replace(first));
  record.clear_if_same(newer);  // differs only in its moment
  EXPECT_EQ(*record.read(), first);
  record.clear_if_same(std::nullopt);
  EXPECT_EQ(*record.read(), first);
  record.clear_if_same(first);
  EXPECT_EQ(*record.read(), std::nullopt);

  ASSERT_TRUE(record.replace(first));
  record.mark_broken();
  // This call has no result to report, so on a broken record it simply returns. Reading, emptying
  // and replacing all fail with the same text, so a new choice does not repair the record.
  record.clear_if_same(first);
  for (auto r : {record.read().error().message, record.empty().error().message,
                 record.replace(newer).error().message}) {
    EXPECT_EQ(r, "Computer Use app choice is unavailable.");
  }
}

}  // namespace
}  // namespace corvane::desktop
