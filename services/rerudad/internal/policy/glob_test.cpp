/*
 * Runs a table of pattern, text and expected answer through `globMatch`, with malformed patterns
 * expected to give no match rather than an error.
 */
#include "policy/glob.h"

#include <gtest/gtest.h>

namespace rerudad::policy {
namespace {

TEST(RouteGlob, Matches) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  // C++ escapes double each backslash: "\\*" is the two-character pattern \* and matches just a
  // star. "*.corp" needs the dot, so plain "corp" fails, while its star may hold dots, as in
  // "a.b.corp".
  const Case cases[] = {
      {"db.internal", "db.internal", true},
      {"db.internal", "db.internal.x", false},
      {"*", "", true},
      {"*", "anything.at.all", true},
      {"*.corp", "a.b.corp", true},
      {"*.corp", "corp", false},
      {"*.corp", "a/b.corp", false},  // "*" stops at "/"
      {"db-?", "db-1", true},
      {"db-?", "db-12", false},
      {"db-?", "db-/", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[abz-]x", "-x", false},  // malformed: "-" may not close a range
      {"[\\-]x", "-x", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"[", "[", false},
      {"[]", "]", false},
      {"[z-a]", "m", false},
      {"ab\\", "ab\\", false},
      {"[a-", "a", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

}  // namespace
}  // namespace rerudad::policy
