#pragma once
// The redactor's regular expressions: the ordered list `redaction_patterns` (entries 0 to 21) and
// the named patterns, each compiled on first use (exactly once, also when several threads arrive
// together) and shared read-only for the life of the process. Also `os_error_texts`, the sorted
// system error texts the assignment scanner consults. A pattern that fails to compile stops the
// process with its name.

#include <string>
#include <string_view>
#include <vector>

#include "corvane/log_redaction/pattern.h"

namespace corvane::log_redaction {

inline constexpr int kRedactionPatternCount = 22;

/// Entry `i` (0..21) of `redaction_patterns`.
const Pattern& redaction_pattern(int i);

// Entry numbers by short name.
enum Entry : int {
  kKeyBlock = 0,
  kKeyBlockTail = 1,
  kKeyBlockHead = 2,
  kCredentialHeader = 3,
  kBearer = 4,
  kBasicCredentials = 5,
  kBase64Char = 6,
  kWebToken = 7,
  kVendorToken = 8,
  kWebhookUrl = 9,
  kSignedQuery = 10,
  kUrlCredentials = 11,
  kSecretAssignment = 12,
  kAssignmentKey = 13,
  kAssignmentValue = 14,
  kSecretKeyWord = 15,
  kEmailAddress = 16,
  kHomePath = 17,
  kTildePath = 18,
  kLongToken = 19,
  kPlainLogHeader = 20,
  kJsonLogHeader = 21,
};

const Pattern& sgr_pattern();
const Pattern& line_pattern();
const Pattern& break_pattern();
const Pattern& secret_word_pattern();
const Pattern& placeholder_pattern();
const Pattern& location_pattern();
const Pattern& glued_field_pattern();
const Pattern& corvane_label_pattern();
const Pattern& prefixed_id_pattern();
const Pattern& hash_field_pattern();
const Pattern& retry_fraction();
const Pattern& spaced_host_pattern();
const Pattern& kept_ending_pattern();
const Pattern& anchored_kept_ending_pattern();
const Pattern& storage_uri_pattern();
const Pattern& word_pattern();
const Pattern& key_pattern();
const Pattern& value_end_pattern();
const Pattern& value_or_colon_end_pattern();
const Pattern& url_pattern();
/// The URL pattern up to and with the separator that starts the tail; same groups.
const Pattern& url_prefix_pattern();
const Pattern& hostless_path_pattern();
const Pattern& hostless_url_pattern();
const Pattern& pydantic_help_link();
const Pattern& sqlalchemy_help_link();

/// Every named pattern with its name, for tests that exercise them all.
std::vector<std::pair<std::string_view, const Pattern*>> all_named_patterns();

/// The system's texts for OS error codes 1..160, cut before " (os error", sorted, unique.
const std::vector<std::string>& os_error_texts();

}  // namespace corvane::log_redaction
