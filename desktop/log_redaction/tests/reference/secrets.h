#pragma once
// Secret and token scanning, the last pass of the redactor: private-key blocks, Basic
// credentials, JSON web tokens, vendor tokens, webhook secrets, signed query parameters, URL
// credentials, e-mail addresses, home-directory user names, tilde paths and long token-like runs.
// Pure functions; never fail.

#include <string>
#include <string_view>

namespace corvane::log_redaction::reference {

std::string redact_secrets(std::string_view text);
bool is_hex_digest(std::string_view token);
bool is_collection_name(std::string_view token);

}  // namespace corvane::log_redaction::reference
