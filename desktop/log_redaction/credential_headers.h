#pragma once
// Credential header and bearer scanning: the values of authorization, proxy-authorization, cookie,
// set-cookie and x-api-key headers and the tokens after the word bearer become "[REDACTED]".
// Also the value helpers the assignment scanner shares. Pure functions; never fail.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::log_redaction {

class TextBuffers;

std::string redact_credential_headers(std::string_view text);
/// The same, or nothing when `text` holds none of the header words, so that a caller keeps its
/// text uncopied.
std::optional<std::string> maybe_redact_credential_headers(std::string_view text);
std::optional<std::string> maybe_redact_credential_headers(std::string_view text,
                                                           TextBuffers* buffers);

/// Whether a placeholder that ends a value stands at `pos` (after any quotes and backslashes).
bool is_redacted_at(std::string_view text, size_t pos);
/// Whether a value ends at the start of `rest`.
bool ends_value(std::string_view rest);
/// Where a value that starts at `pos` and may hold blanks ends; never past its line.
size_t value_end(std::string_view text, size_t pos);

/// `value_end` over one text, remembering the line end, the next control placeholder and the
/// next field end between calls, so that a pass asking many times along one long line scans it
/// once. Gives the same results as `value_end`; not thread-safe (one per pass).
class ValueEndScanner {
 public:
  explicit ValueEndScanner(std::string_view text) : text_(text) {}
  size_t at(size_t pos);

 private:
  static constexpr size_t kNone = std::string_view::npos;
  std::string_view text_;
  size_t line_from_ = kNone, line_end_ = 0;
  size_t control_from_ = kNone, control_ = 0;
  size_t field_from_ = kNone, field_region_end_ = 0, field_ = 0;
};

}  // namespace corvane::log_redaction
