#pragma once
// The value side of an assignment: where a value ends, whether it is to be redacted, and the
// placeholder that stands for it. Pure functions; never fail.

#include <string>
#include <string_view>

namespace corvane::log_redaction {

class ValueEndScanner;

/// Length of the assignment value pattern's match at the start of `rest`, or npos.
size_t value_length(std::string_view rest);
/// Where a bracketed value that opens at `start` ends, or npos when it does not close.
size_t bracket_value_end(std::string_view text, size_t start);
bool starts_with_os_error_text(std::string_view text);
bool should_redact_value(std::string_view text, std::string_view key_text, std::string_view value,
                         size_t value_end_pos);
bool is_wrapped(std::string_view value);
bool is_glued_empty_quotes(std::string_view text, std::string_view value, size_t value_end_pos);
std::string wrapped_placeholder(std::string_view value);
size_t assignment_value_end(std::string_view text, std::string_view key_text,
                            std::string_view value, size_t value_end_pos);
size_t assignment_value_end(ValueEndScanner& value_ends, std::string_view text,
                            std::string_view key_text, std::string_view value,
                            size_t value_end_pos);
size_t skip_redacted_run(std::string_view text, size_t pos);
/// The end of the run of ':', '=' and white space (Unicode) that starts at `from`, at most
/// `limit`: where a value may start after a key's sign.
size_t separator_run_end(std::string_view text, size_t from, size_t limit);

}  // namespace corvane::log_redaction
