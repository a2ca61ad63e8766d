#pragma once
// Secret assignment scanning: in key/value fields (key=value, 'key: value', JSON members, object
// and list values) whose key names a secret, the value becomes a placeholder in the value's own
// wrapping. `slash_guard` leaves keys that directly follow a '/' or '\' alone (path segments).
// Pure functions; never fail.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::log_redaction::reference {

std::string redact_secret_assignments(std::string_view text, bool slash_guard);

bool is_secret_key(std::string_view key);
std::string snake_key(std::string_view key);
std::vector<std::string> key_words(std::string_view text);
bool names_token(std::string_view word);
bool starts_with_os_error_text(std::string_view text);
bool should_redact_value(std::string_view text, std::string_view key_text, std::string_view value,
                         size_t value_end_pos);
bool is_wrapped(std::string_view value);
bool is_glued_empty_quotes(std::string_view text, std::string_view value, size_t value_end_pos);
std::string wrapped_placeholder(std::string_view value);
size_t assignment_value_end(std::string_view text, std::string_view key_text,
                            std::string_view value, size_t value_end_pos);
class ValueEndScanner;
size_t assignment_value_end(ValueEndScanner& value_ends, std::string_view text,
                            std::string_view key_text, std::string_view value,
                            size_t value_end_pos);
size_t skip_redacted_run(std::string_view text, size_t pos);

}  // namespace corvane::log_redaction::reference
