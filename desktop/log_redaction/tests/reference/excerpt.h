#pragma once
// Shaping of a log excerpt around redaction: recognising record headers, dropping the records of
// the debug levels, and keeping the last lines or bytes. Pure functions on UTF-8 text; positions
// stay on character boundaries.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::log_redaction::reference {

struct LogHeader {
  std::string level;
  std::optional<std::string> timestamp;
};

/// The header of a plain or JSON log record at the start of `line`, or nothing.
std::optional<LogHeader> parse_log_header(std::string_view line);
/// Removes DEBUG, TRACE and NOTSET records; `at_record_boundary` says the text starts at one.
std::string drop_debug_records(std::string_view text, bool at_record_boundary);
/// At most the last `lines` lines (0 counts as 1), then at most `max_bytes` bytes.
std::string keep_last_lines(std::string_view text, size_t lines, size_t max_bytes);
/// At most the last `max_bytes` bytes, without a cut first line.
std::string keep_last_bytes(std::string_view text, size_t max_bytes);

}  // namespace corvane::log_redaction::reference
