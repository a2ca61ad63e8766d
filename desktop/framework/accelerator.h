#pragma once
// Menu accelerators in the notation "CmdOrCtrl+Shift+T": modifiers joined by "+", then one key.
// Modifiers (case-insensitive): Ctrl/Control, CmdOrCtrl/CommandOrControl (Control here),
// Cmd/Command/Super/Meta, Alt/Option, Shift. Keys: A-Z, 0-9, F1-F24, the punctuation keys
// ` - = [ ] \ ; ' , . / (and "Plus" for "+"), Tab, Enter, Escape, Space, Backspace, Delete,
// Insert, Home, End, PageUp, PageDown, Up, Down, Left, Right. Pure values; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/common/error.h"
#include "corvane/framework/types.h"

namespace corvane::framework {

struct Accelerator {
  std::uint8_t modifiers = kNoModifier;
  std::string key;  // canonical spelling
  bool operator==(const Accelerator&) const = default;
  // Exact match: the same key and the same set of modifiers.
  bool matches(const KeyPress& press) const;
  // Canonical text, modifiers in the order Ctrl, Alt, Shift, Super ("Ctrl+Shift+T").
  std::string to_string() const;
};

// Fails with "invalid accelerator {text}: {reason}" for an empty text, an unknown modifier or
// key, a repeated modifier, or a text without a key.
Result<Accelerator> parse_accelerator(std::string_view text);

// The canonical spelling of a key name, or "" when the name is not a known key.
std::string canonical_key(std::string_view name);

}  // namespace corvane::framework
