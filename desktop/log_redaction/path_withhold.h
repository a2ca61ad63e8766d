#pragma once
// File-system path withholding for one log line (no line feed): paths under the data roots keep
// their prefix and lose the rest to "[path withheld]", relative file names go whole, safe paths
// (system, library, absolute outside every data root, media types) stay. Pure; never fails.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::log_redaction {

class TextBuffers;

std::string withhold_path(std::string_view line);

/// `withhold_path` on every line of `text` (split at each line feed, which all stay), as
/// `per_line` gives it, or nothing when no line changes (so the caller keeps `text` uncopied).
/// Only lines that hold a separator are looked at.
std::optional<std::string> withhold_paths(std::string_view text, TextBuffers* buffers = nullptr);

}  // namespace corvane::log_redaction
