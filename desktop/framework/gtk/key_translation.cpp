/*
 * Translates GDK key events into the KeyPress form that the window's host matches. A keyval is
 * first turned into a key name, then the state bits are folded into modifier flags. The candidates
 * function builds on that and may add a second reading without Shift, for symbols that need Shift
 * to be typed. A key without a name gives no candidates, so the window's key handler leaves the
 * event to GTK.
 */
#include "corvane/framework/gtk/key_translation.h"

#include <gdk/gdk.h>

#include <cctype>
#include <string>

namespace corvane::framework::gtk {
namespace {

// Upper and lower case letters share one name, and keypad digits share the names of the main row,
// so the result does not tell which was pressed.
std::optional<std::string> key_name(std::uint32_t keyval) {
  if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) {
    return std::string(1, static_cast<char>('A' + (keyval - GDK_KEY_a)));
  }
  if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) {
    return std::string(1, static_cast<char>('A' + (keyval - GDK_KEY_A)));
  }
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) {
    return std::string(1, static_cast<char>('0' + (keyval - GDK_KEY_0)));
  }
  if (keyval >= GDK_KEY_KP_0 && keyval <= GDK_KEY_KP_9) {
    return std::string(1, static_cast<char>('0' + (keyval - GDK_KEY_KP_0)));
  }
  // The function key values are consecutive, so the offset from F1 plus one is the number: F5 is
  // offset 4 and gives "F5".
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24) {
    return "F" + std::to_string(keyval - GDK_KEY_F1 + 1);
  }
  switch (keyval) {
    case GDK_KEY_grave:
      return "`";
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      return "-";
    case GDK_KEY_equal:
      return "=";
    case GDK_KEY_bracketleft:
      return "[";
    case GDK_KEY_bracketright:
      return "]";
    case GDK_KEY_backslash:
      return "\\";
    case GDK_KEY_semicolon:
      return ";";
    case GDK_KEY_apostrophe:
      return "'";
    case GDK_KEY_comma:
      return ",";
    case GDK_KEY_period:
      return ".";
    case GDK_KEY_slash:
    case GDK_KEY_KP_Divide:
      return "/";
    case GDK_KEY_plus:
    case GDK_KEY_KP_Add:
      return "Plus";
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_KP_Tab:
      return "Tab";
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      return "Enter";
    case GDK_KEY_Escape:
      return "Escape";
    case GDK_KEY_space:
      return "Space";
    case GDK_KEY_BackSpace:
      return "Backspace";
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete:
      return "Delete";
    case GDK_KEY_Insert:
      return "Insert";
    case GDK_KEY_Home:
      return "Home";
    case GDK_KEY_End:
      return "End";
    case GDK_KEY_Page_Up:
      return "PageUp";
    case GDK_KEY_Page_Down:
      return "PageDown";
    case GDK_KEY_Up:
      return "Up";
    case GDK_KEY_Down:
      return "Down";
    case GDK_KEY_Left:
      return "Left";
    case GDK_KEY_Right:
      return "Right";
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<KeyPress> key_press_from_gdk(std::uint32_t keyval, std::uint32_t state) {
  auto name = key_name(keyval);
  if (!name) return std::nullopt;
  KeyPress press;
  press.key = *name;
  if (state & GDK_CONTROL_MASK) press.modifiers |= kControl;
  // ISO_Left_Tab is the keyval that Shift+Tab produces, and it is named plain "Tab" above; setting
  // Shift here keeps it distinct from Tab even if the state lacks the bit.
  if ((state & GDK_SHIFT_MASK) || keyval == GDK_KEY_ISO_Left_Tab) press.modifiers |= kShift;
  if (state & GDK_MOD1_MASK) press.modifiers |= kAlt;
  if (state & (GDK_SUPER_MASK | GDK_META_MASK)) press.modifiers |= kSuper;
  return press;
}

// Order matters: the window's key handler offers these in turn and stops at the first one
// accepted, so the exact press takes precedence over the reading without Shift.
std::vector<KeyPress> key_press_candidates(std::uint32_t keyval, std::uint32_t state) {
  std::vector<KeyPress> out;
  auto press = key_press_from_gdk(keyval, state);
  if (!press) return out;
  out.push_back(*press);
  // Letters, Tab and the named keys keep their Shift: Ctrl+Shift+T is not Ctrl+T.
  const bool shifted_symbol = (state & GDK_SHIFT_MASK) && keyval < 0x80 &&
                              !std::isalnum(static_cast<int>(keyval)) && keyval != GDK_KEY_space;
  // On a US layout Ctrl+Shift+= arrives as the keyval for '+', giving Ctrl+Shift+Plus and then
  // Ctrl+Plus. The 0x80 bound keeps out function and keypad keys, whose values are far higher, and
  // keeps the isalnum argument in range.
  if (shifted_symbol) {
    KeyPress plain = *press;
    // The complement is computed as an int, hence the cast back to the width of the flags.
    plain.modifiers = static_cast<std::uint8_t>(plain.modifiers & ~kShift);
    out.push_back(plain);
  }
  return out;
}

}  // namespace corvane::framework::gtk
