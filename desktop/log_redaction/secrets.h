#pragma once
// Secret and token scanning, the last pass of the redactor: private-key blocks, Basic
// credentials, JSON web tokens, vendor tokens, webhook secrets, signed query parameters, URL
// credentials, e-mail addresses, home-directory user names, tilde paths and long token-like runs.
// Pure functions; never fail.

#include <string>
#include <string_view>

namespace corvane::log_redaction {

/// `headers_settled`: the caller knows that redact_credential_headers leaves `text` as it is, so
/// the header step is skipped unless an earlier step here changed the text.
std::string redact_secrets(std::string_view text, bool headers_settled = false);
bool is_hex_digest(std::string_view token);
bool is_collection_name(std::string_view token);

}  // namespace corvane::log_redaction
