#pragma once
// File-system path withholding for one log line (no line feed): paths under the data roots keep
// their prefix and lose the rest to "[path withheld]", relative file names go whole, safe paths
// (system, library, absolute outside every data root, media types) stay. Pure; never fails.

#include <string>
#include <string_view>
#include <vector>

#include "unicode.h"

namespace corvane::log_redaction::reference {

std::string withhold_path(std::string_view line);

/// A token of a line: character indexes [start, end) and the open bracket taken into it.
struct PathToken {
  size_t start;
  size_t end;
  bool has_open;
  size_t open_index;
};
/// Index of the last token of a path that begins in token `first`.
size_t extend_across_blanks(std::string_view line, const CharList& chars,
                            const std::vector<PathToken>& tokens, size_t first);

}  // namespace corvane::log_redaction::reference
