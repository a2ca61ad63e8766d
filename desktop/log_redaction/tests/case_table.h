#pragma once
// A row of a golden table: input, expected output, and what the row shows.
#include <string>

namespace corvane::log_redaction::testing {

struct Case {
  std::string input;
  std::string expected;
  std::string why;
};

}  // namespace corvane::log_redaction::testing
