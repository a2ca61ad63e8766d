#pragma once
// The check behind the differential tests: the redactor must give, byte for byte, what the
// reference pipeline (the straightforward form kept in tests/reference) gives.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "corvane/log_redaction/pattern.h"
#include "corvane/log_redaction/redact.h"
#include "corvane/log_redaction/secret_assignments.h"
#include "reference/credential_headers.h"
#include "reference/redact.h"
#include "reference/secret_assignments.h"

namespace corvane::log_redaction::testing {

// Whether a hand-written search's match is the engine's own: bounds and every group.
inline ::testing::AssertionResult same_match(const Match& got, const Match& want) {
  if (got.start != want.start || got.end != want.end) {
    return ::testing::AssertionFailure() << "bounds " << got.start << ".." << got.end
                                         << ", the engine's " << want.start << ".." << want.end;
  }
  if (got.groups.size() != want.groups.size()) {
    return ::testing::AssertionFailure()
           << got.groups.size() << " groups, the engine's " << want.groups.size();
  }
  for (size_t g = 0; g < want.groups.size(); ++g) {
    const int i = static_cast<int>(g);
    if (got.has(i) != want.has(i) || got.group(i) != want.group(i)) {
      return ::testing::AssertionFailure() << "group " << g << " '" << got.group(i)
                                           << "', the engine's '" << want.group(i) << "'";
    }
  }
  return ::testing::AssertionSuccess();
}

// What an assignment call that reports its output settled promises, checked on the reference:
// the call gives that output back (with each guard the memo then answers for), and so does the
// header pass when it gave back the input. Returns whether the call reported it settled.
inline bool expect_settled_output_is_fixed(std::string_view input) {
  AssignmentMemo memo;
  bool settled = false;
  std::optional<std::string> out = maybe_redact_secret_assignments(input, true, &memo, &settled);
  if (!out) return false;
  EXPECT_EQ(*out, reference::redact_secret_assignments(input, true))
      << "input: " << ::testing::PrintToString(std::string(input.substr(0, 400)));
  if (!settled) return false;
  for (bool guard : {true, false}) {
    if (guard || memo.knows_unchanged(*out, guard)) {
      EXPECT_EQ(reference::redact_secret_assignments(*out, guard), *out)
          << "guard " << guard << ", input: " << ::testing::PrintToString(std::string(input));
    }
  }
  if (reference::redact_credential_headers(input) == input) {
    EXPECT_EQ(reference::redact_credential_headers(*out), *out)
        << "input: " << ::testing::PrintToString(std::string(input));
  }
  return true;
}

inline void expect_matches_reference(std::string_view input) {
  EXPECT_EQ(redact_log_text(input), reference::redact_log_text(input))
      << "input: " << ::testing::PrintToString(std::string(input.substr(0, 400)));
  expect_settled_output_is_fixed(input);
}

}  // namespace corvane::log_redaction::testing
