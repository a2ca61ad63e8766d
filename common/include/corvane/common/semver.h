#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD]) parsed strictly and ordered by the
// semantic-versioning precedence rules (build metadata ignored; a pre-release sorts before the
// release; numeric identifiers compare as numbers and below alphanumeric ones).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/error.h"

namespace corvane {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build identifiers

  // Fails with "invalid version {text}: {why}" on anything but a well-formed version.
  static Result<SemVer> parse(std::string_view text);
  std::string pre_release() const;  // the identifiers joined with "."
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace corvane
