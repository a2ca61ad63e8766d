/*
 * Checks how a GDK key value and its state bits become the key name and modifier set that
 * accelerators are matched on. The first two tests exercise key_press_from_gdk(), which gives one
 * press or nothing, and the last one key_press_candidates(), which can give a second reading of
 * the same press. Both take plain numbers, so the tests open no window.
 */
#include "corvane/framework/gtk/key_translation.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

namespace corvane::framework::gtk {
namespace {

// Letters come out in upper case whatever the Shift state, so GDK_KEY_t with Control is "T" with
// kControl alone. Keypad keys share the names of their main-block twins.
TEST(KeyTranslation, NamesKeysAsTheAcceleratorNotationDoes) {
  struct Case {
    guint keyval;
    guint state;
    std::uint8_t modifiers;
    const char* key;
  };
  const Case cases[] = {
      {GDK_KEY_t, GDK_CONTROL_MASK, kControl, "T"},
      {GDK_KEY_T, GDK_CONTROL_MASK | GDK_SHIFT_MASK, kControl | kShift, "T"},
      {GDK_KEY_Tab, GDK_CONTROL_MASK, kControl, "Tab"},
      // Shift+Tab arrives as ISO_Left_Tab, sometimes without the Shift bit.
      {GDK_KEY_ISO_Left_Tab, GDK_CONTROL_MASK, kControl | kShift, "Tab"},
      {GDK_KEY_bracketleft, GDK_CONTROL_MASK, kControl, "["},
      {GDK_KEY_equal, GDK_CONTROL_MASK, kControl, "="},
      {GDK_KEY_plus, GDK_CONTROL_MASK | GDK_SHIFT_MASK, kControl | kShift, "Plus"},
      {GDK_KEY_KP_Add, GDK_CONTROL_MASK, kControl, "Plus"},
      {GDK_KEY_3, GDK_MOD1_MASK, kAlt, "3"},
      {GDK_KEY_KP_7, GDK_CONTROL_MASK, kControl, "7"},
      {GDK_KEY_F5, 0, kNoModifier, "F5"},
      {GDK_KEY_Page_Down, GDK_SUPER_MASK, kSuper, "PageDown"},
      {GDK_KEY_Return, 0, kNoModifier, "Enter"},
  };
  for (const Case& c : cases) {
    auto press = key_press_from_gdk(c.keyval, c.state);
    ASSERT_TRUE(press.has_value()) << c.key;
    EXPECT_EQ(press->key, c.key);
    EXPECT_EQ(press->modifiers, c.modifiers) << c.key;
    // Every name is one the accelerator parser knows, so the core's table can match it.
    EXPECT_EQ(canonical_key(press->key), press->key);
  }
}

TEST(KeyTranslation, ModifierKeysAloneAreNoKey) {
  // AudioPlay is no modifier, but it must give nothing as well, even with Control held.
  for (guint keyval : {GDK_KEY_Control_L, GDK_KEY_Shift_R, GDK_KEY_Alt_L, GDK_KEY_AudioPlay}) {
    EXPECT_FALSE(key_press_from_gdk(keyval, GDK_CONTROL_MASK).has_value()) << keyval;
  }
}

TEST(KeyTranslation, ShiftedSymbolsAreAlsoOfferedWithoutShift) {
  // The full reading comes first and the one without Shift second, so a caller that tries them in
  // order prefers the exact combination.
  auto plus = key_press_candidates(GDK_KEY_plus, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  ASSERT_EQ(plus.size(), 2u);
  EXPECT_EQ(plus[0].modifiers, kControl | kShift);
  EXPECT_EQ(plus[1].modifiers, kControl);
  EXPECT_EQ(plus[1].key, "Plus");
  // Shift changes what a letter or Tab means, so those keep it.
  for (guint keyval : {GDK_KEY_T, GDK_KEY_ISO_Left_Tab, GDK_KEY_Tab, GDK_KEY_F5}) {
    EXPECT_EQ(key_press_candidates(keyval, GDK_CONTROL_MASK | GDK_SHIFT_MASK).size(), 1u) << keyval;
  }
  // With no Shift bit there is nothing to drop, hence a single reading.
  EXPECT_EQ(key_press_candidates(GDK_KEY_equal, GDK_CONTROL_MASK).size(), 1u);
  EXPECT_TRUE(key_press_candidates(GDK_KEY_Shift_L, GDK_SHIFT_MASK).empty());
}

}  // namespace
}  // namespace corvane::framework::gtk
