#pragma once
// Credential header and bearer scanning: the values of authorization, proxy-authorization, cookie,
// set-cookie and x-api-key headers and the tokens after the word bearer become "[REDACTED]".
// Also the value helpers the assignment scanner shares. Pure functions; never fail.

#include <string>
#include <string_view>

namespace corvane::log_redaction {

std::string redact_credential_headers(std::string_view text);

/// Whether a placeholder that ends a value stands at `pos` (after any quotes and backslashes).
bool is_redacted_at(std::string_view text, size_t pos);
/// Whether a value ends at the start of `rest`.
bool ends_value(std::string_view rest);
/// Where a value that starts at `pos` and may hold blanks ends; never past its line.
size_t value_end(std::string_view text, size_t pos);

}  // namespace corvane::log_redaction
