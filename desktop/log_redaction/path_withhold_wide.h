#pragma once
// For tests and the fuzz harness: the path step in the form that lines of 4 GiB or more take
// (64-bit offsets), so that the two forms can be compared on lines of ordinary size. The result
// is `withhold_path`'s on any line.

#include <string>
#include <string_view>

namespace corvane::log_redaction {

std::string withhold_path_wide(std::string_view line);

}  // namespace corvane::log_redaction
