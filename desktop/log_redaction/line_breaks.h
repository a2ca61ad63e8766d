#pragma once
// The line-break pass: every vertical tab, form feed, U+001C to U+001F, U+2028 and U+2029 becomes
// one space, as `break_pattern` replaced by " " gives, byte for byte (on any bytes, valid UTF-8 or
// not). A text that holds none is handed back as it is, uncopied.

#include <string>

namespace corvane::log_redaction {

std::string replace_line_breaks(std::string text);

}  // namespace corvane::log_redaction
