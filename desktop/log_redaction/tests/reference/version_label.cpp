/*
 * Shortens a version with a numeric build suffix to a label, such as 1.4.2-007 to 1.4.2d7, and
 * returns other forms unchanged apart from outer white space.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "redact.h"
#include "unicode.h"

namespace corvane::log_redaction::reference {
namespace {

bool digits_only(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string version_label(std::string_view version) {
  size_t n = 0;
  while (!version.empty() && is_white_space(decode_at(version, 0, &n))) version.remove_prefix(n);
  while (!version.empty() && is_white_space(decode_before(version, version.size(), &n))) {
    version.remove_suffix(n);
  }
  size_t hyphen = version.find('-');
  if (hyphen == std::string_view::npos) return std::string(version);
  std::string_view base = version.substr(0, hyphen);
  std::string_view build = version.substr(hyphen + 1);
  size_t d1 = base.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : base.find('.', d1 + 1);
  // The base must be exactly three groups of digits. The dot tests come first so that the substr
  // calls get valid positions; 1.2-3, 1..2-3 and 1.2.3-4-5 all come back as they are.
  if (d2 == std::string_view::npos || base.find('.', d2 + 1) != std::string_view::npos ||
      !digits_only(base.substr(0, d1)) || !digits_only(base.substr(d1 + 1, d2 - d1 - 1)) ||
      !digits_only(base.substr(d2 + 1)) || !digits_only(build)) {
    return std::string(version);
  }
  uint64_t value = 0;
  for (char c : build) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so the sum cannot overflow; a build number beyond 64 bits leaves
    // the version unchanged.
    if (value > (UINT64_MAX - digit) / 10) return std::string(version);
    value = value * 10 + digit;
  }
  // Build 0 adds no suffix: 1.4.2-0 gives 1.4.2.
  if (value == 0) return std::string(base);
  return std::string(base) + "d" + std::to_string(value);
}

}  // namespace corvane::log_redaction::reference
