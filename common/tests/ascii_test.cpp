#include "corvane/common/ascii.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(AsciiLower, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"HTTPS", "https"},
      {"Metadata.Google.Internal", "metadata.google.internal"},
      {"@[`{", "@[`{"},    // the neighbours of A-Z and a-z
      {"ÄÖÜ-É", "ÄÖÜ-É"},  // UTF-8 bytes are left intact
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvane
