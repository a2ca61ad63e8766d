#include "corvane/log_redaction/prechecks.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::log_redaction {
namespace {

// `holds` searches for a literal's rarest byte and hands over to memmem when that byte is
// frequent; both ways must agree with a plain search at every place the literal can stand.
TEST(Holds, AgreesWithPlainSearch) {
  const std::string literals[] = {"://",          "-----BEGIN ", "asic", "eyJ", "%40",
                                  "\xEF\xBC\xA0", "/home/",      ":\\",  "ab",  "Qa"};
  const std::string fillers[] = {"", "x", ":::::", "a:/a:/", "-----BEGI", "Q", "abababab"};
  for (const auto& literal : literals) {
    for (const auto& filler : fillers) {
      // Text where the literal's rarest byte stands often, so the fallback is taken.
      std::string dense;
      for (int i = 0; i < 400; ++i) dense += filler + literal.substr(0, literal.size() - 1);
      for (size_t at : {size_t{0}, dense.size() / 2, dense.size()}) {
        for (bool planted : {false, true}) {
          std::string text = dense;
          if (planted) text.insert(at, literal);
          EXPECT_EQ(holds(text, literal), text.find(literal) != std::string::npos)
              << "literal '" << literal << "' filler '" << filler << "' at " << at;
        }
      }
    }
    EXPECT_FALSE(holds(literal.substr(1), literal)) << "text shorter than the literal";
    EXPECT_TRUE(holds(literal, literal)) << "text that is the literal";
  }
}

TEST(MayHoldVendorToken, NeedsAPrefixInsideALongRun) {
  struct Row {
    std::string text;
    bool expected;
  };
  const Row rows[] = {
      {"key ghp_abcdefghijklmnopqrst end", true},
      {"x AKIAABCDEFGHIJKLMNOP", true},
      {"run-of-plain-words-here", false},
      {"short ghp_abc", false},
      {"ghp_ then spaces and more text", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaxox", true},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaxo x", false},
      {"prefix.SG.tail_that_is_long", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(may_hold_vendor_token(row.text), row.expected) << row.text;
  }
}

}  // namespace
}  // namespace corvane::log_redaction
