#pragma once
// Secret and token scanning, the last pass of the redactor: private-key blocks, Basic
// credentials, JSON web tokens, vendor tokens, webhook secrets, signed query parameters, URL
// credentials, e-mail addresses, home-directory user names, tilde paths and long token-like runs.
// Pure functions; never fail.

#include <string>
#include <string_view>

#include "corvane/log_redaction/pattern.h"

namespace corvane::log_redaction {

class AssignmentMemo;
class TextBuffers;

/// `headers_settled`: the caller knows that redact_credential_headers leaves `text` as it is, so
/// the header step is skipped unless an earlier step here changed the text. `assignments`: the
/// pipeline's memo of its earlier assignment calls (see redact_secret_assignments), or null.
/// Takes the text over (move it in) to spare a copy. `buffers`, when given, gives the steps'
/// outputs their storage and takes back the texts they replace.
std::string redact_secrets(std::string text, bool headers_settled = false,
                           AssignmentMemo* assignments = nullptr, TextBuffers* buffers = nullptr);
/// The e-mail pattern's matches, as its own search gives them, but with the engine run only over
/// the stretches around each '@', "%40" or U+FF20 (every match's local part is a run of word
/// characters and ".%+-" that ends at such a mark). `next(text, pos, &m)`: the next match at or
/// after `pos`; one object serves one text, its calls in increasing `pos` (it remembers where
/// the last stretch ended).
class EmailAddressSearch {
 public:
  bool operator()(std::string_view text, size_t pos, Match* m);

 private:
  size_t stretch_from_ = 0, stretch_end_ = 0;  // the last stretch's mark and end
};
/// The next match of the long-token pattern ([A-Za-z0-9_-]{40,}={0,2}) at or after `pos`, as the
/// engine's search gives it, found by hand: the pattern has no context, so its matches are the
/// runs of 40 or more token characters from `pos` on, each with up to two '=' after it.
bool next_long_token(std::string_view text, size_t pos, Match* m);
/// The next match of the URL-credentials pattern at or after `pos`, groups and all, as the
/// engine's search gives it, with the engine asked only at the scheme before each "://".
bool next_url_credentials(std::string_view text, size_t pos, Match* m);
bool is_hex_digest(std::string_view token);
bool is_collection_name(std::string_view token);

}  // namespace corvane::log_redaction
