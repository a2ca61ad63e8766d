/*
 * Tests accelerators from text to key press: which notations parse and into what, which are
 * refused and with what message, and which presses a parsed one matches.
 */
#include "corvane/framework/accelerator.h"

#include <gtest/gtest.h>

namespace corvane::framework {
namespace {

// Both spellings of the command-or-control modifier are expected to give kControl. Case does not
// matter on input and the stored key is normalized: "ctrl+alt+f5" gives "F5", and the second plus
// in "Ctrl++" becomes "Plus".
TEST(AcceleratorTest, ParsesTheShellsNotation) {
  struct Case {
    const char* text;
    std::uint8_t modifiers;
    const char* key;
  } cases[] = {
      {"CmdOrCtrl+T", kControl, "T"},
      {"CmdOrCtrl+Shift+W", kControl | kShift, "W"},
      {"Ctrl+Tab", kControl, "Tab"},
      {"Ctrl+Shift+Tab", kControl | kShift, "Tab"},
      {"CmdOrCtrl+[", kControl, "["},
      {"CmdOrCtrl+]", kControl, "]"},
      {"CmdOrCtrl+=", kControl, "="},
      {"CmdOrCtrl+-", kControl, "-"},
      {"CmdOrCtrl+0", kControl, "0"},
      {"CmdOrCtrl+9", kControl, "9"},
      {"Ctrl++", kControl, "Plus"},
      {"ctrl+alt+f5", kControl | kAlt, "F5"},
      {"Super+Shift+Enter", kSuper | kShift, "Enter"},
      {"CommandOrControl+t", kControl, "T"},
      {"Escape", kNoModifier, "Escape"},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.text);
    // ASSERT rather than EXPECT, because the next lines dereference `a`.
    ASSERT_TRUE(a) << c.text << ": " << a.error().message;
    EXPECT_EQ(a->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(a->key, c.key) << c.text;
  }
}

TEST(AcceleratorTest, RefusesBadTexts) {
  for (const char* bad : {"", "  ", "Ctrl+", "Ctrl+Shift", "Hyper+T", "Ctrl+Ctrl+T", "Ctrl+F25",
                          "Ctrl+TT", "Ctrl+é"}) {
    auto a = parse_accelerator(bad);
    ASSERT_FALSE(a) << bad;
    // Searching backwards from position 0 makes this a prefix test, so the message may go on with
    // a reason.
    EXPECT_EQ(a.error().message.rfind("invalid accelerator " + std::string(bad), 0), 0)
        << a.error().message;
  }
}

TEST(AcceleratorTest, MatchesExactModifierSetAndKey) {
  auto tab = *parse_accelerator("Ctrl+Tab");
  auto one = *parse_accelerator("CmdOrCtrl+1");
  auto bracket = *parse_accelerator("CmdOrCtrl+[");
  EXPECT_TRUE(tab.matches({kControl, "Tab"}));
  EXPECT_TRUE(tab.matches({kControl, "tab"}));
  EXPECT_FALSE(tab.matches({kControl | kShift, "Tab"}));
  EXPECT_FALSE(tab.matches({kNoModifier, "Tab"}));
  EXPECT_TRUE(one.matches({kControl, "1"}));
  EXPECT_FALSE(one.matches({kControl, "2"}));
  EXPECT_FALSE(one.matches({kSuper, "1"}));
  EXPECT_TRUE(bracket.matches({kControl, "["}));
  // The modifiers print in a fixed order, not the typed one.
  EXPECT_EQ(parse_accelerator("shift+cmdorctrl+t")->to_string(), "Ctrl+Shift+T");
}

}  // namespace
}  // namespace corvane::framework
