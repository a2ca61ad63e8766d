#pragma once
// File-system path withholding for one log line (no line feed): paths under the data roots keep
// their prefix and lose the rest to "[path withheld]", relative file names go whole, safe paths
// (system, library, absolute outside every data root, media types) stay. Pure; never fails.

#include <string>
#include <string_view>

namespace corvane::log_redaction {

std::string withhold_path(std::string_view line);

/// The same in the form that lines of 4 GiB or more take (64-bit offsets); the result is the
/// same on any line. Exposed so that the two forms can be compared on lines of ordinary size.
std::string withhold_path_wide(std::string_view line);

}  // namespace corvane::log_redaction
