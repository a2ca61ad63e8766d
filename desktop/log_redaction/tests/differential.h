#pragma once
// The check behind the differential tests: the redactor must give, byte for byte, what the
// reference pipeline (the straightforward form kept in tests/reference) gives.
#include <gtest/gtest.h>

#include <string_view>

#include "corvane/log_redaction/redact.h"
#include "reference/redact.h"

namespace corvane::log_redaction::testing {

inline void expect_matches_reference(std::string_view input) {
  EXPECT_EQ(redact_log_text(input), reference::redact_log_text(input))
      << "input: " << ::testing::PrintToString(std::string(input.substr(0, 400)));
}

}  // namespace corvane::log_redaction::testing
