#pragma once
// File-system path withholding for one log line (no line feed): paths under the data roots keep
// their prefix and lose the rest to "[path withheld]", relative file names go whole, safe paths
// (system, library, absolute outside every data root, media types) stay. Pure; never fails.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::log_redaction {

class TextBuffers;

/// The path walk's working sets: a line's character list, tokens and their memo, the line's rule
/// tables, its output, and the text's path-rule memo. Kept from line to line and, by a caller
/// that redacts many texts, from call to call, so that a long line's sets reuse storage already
/// mapped instead of growing afresh. Every line starts from emptied sets; their capacity stays
/// (up to about 35 bytes for each byte of the longest line seen). One caller at a time.
class PathWalkScratch {
 public:
  PathWalkScratch();
  ~PathWalkScratch();
  PathWalkScratch(PathWalkScratch&&) noexcept;
  PathWalkScratch& operator=(PathWalkScratch&&) noexcept;

  struct Sets;  // opaque outside the path step
  Sets& sets() { return *sets_; }

 private:
  std::unique_ptr<Sets> sets_;
};

std::string withhold_path(std::string_view line);

/// `withhold_path` on every line of `text` (split at each line feed, which all stay), as
/// `per_line` gives it, or nothing when no line changes (so the caller keeps `text` uncopied).
/// Only lines that hold a separator are looked at. `scratch`, when given, holds the walk's
/// working sets (else the call makes its own).
std::optional<std::string> withhold_paths(std::string_view text, TextBuffers* buffers = nullptr,
                                          PathWalkScratch* scratch = nullptr);

}  // namespace corvane::log_redaction
