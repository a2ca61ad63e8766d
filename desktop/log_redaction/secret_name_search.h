#pragma once
// The next match of the secret-name assignment pattern (entry kSecretAssignment), found without
// running the engine over the text between candidates. Every match holds one of the words pass,
// pwd, secret, token, key, credential or signature inside its key, a run of key characters
// [A-Za-z0-9_.-] that may follow a backslash and a quote, and the key comes right before its
// first ':' or '='; so words are looked for only in the stretch before each sign, and the engine
// is asked only for an anchored match at the start of each run there that holds such a word.
// Same result as the engine's leftmost-first search from `pos`. Pure; never fails.

#include <cstddef>
#include <string_view>

#include "corvane/log_redaction/pattern.h"

namespace corvane::log_redaction {

/// The leftmost match of `name_pattern` starting at or after `pos` (bounds only, as
/// Pattern::find_bounds), or false. With `pass_placeholders`, a match whose value is the
/// "[REDACTED" of a placeholder (which no caller replaces) is passed over as a search from its
/// end would: the next match after it comes back instead.
bool next_secret_name(const Pattern& name_pattern, std::string_view text, size_t pos, Match* m,
                      bool pass_placeholders = false);

}  // namespace corvane::log_redaction
