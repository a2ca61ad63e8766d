#pragma once
// GDK key events in the framework's key notation, so the core's accelerator table can match
// them before the web view sees the key. Pure; thread-safe.

#include <cstdint>
#include <optional>
#include <vector>

#include "corvane/framework/accelerator.h"

namespace corvane::framework::gtk {

// `keyval` and `state` as a GdkEventKey holds them. nullopt for keys the notation has no name
// for (modifier keys alone, media keys ...). Shift+Tab (ISO_Left_Tab) reads as Shift+Tab.
std::optional<KeyPress> key_press_from_gdk(std::uint32_t keyval, std::uint32_t state);

// The presses to offer the accelerator table, in order: the key as pressed, then, for a symbol
// that Shift produced on this layout ("+" from Shift+=), the same symbol without Shift, so
// "Ctrl+Plus" matches what the user typed as Ctrl+Shift+=. Empty for keys without a name.
std::vector<KeyPress> key_press_candidates(std::uint32_t keyval, std::uint32_t state);

}  // namespace corvane::framework::gtk
