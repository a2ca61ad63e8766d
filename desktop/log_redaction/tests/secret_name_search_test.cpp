#include "corvane/log_redaction/secret_name_search.h"

#include <gtest/gtest.h>

#include <string>

#include "corvane/log_redaction/patterns.h"

namespace corvane::log_redaction {
namespace {

// The candidate search must give the engine's own leftmost match from every start position,
// including starts inside a key run, right after a quote, and inside runs with folded letters.
TEST(NextSecretName, AgreesWithTheEngineFromEveryPosition) {
  const Pattern& re = redaction_pattern(kSecretAssignment);
  const std::string texts[] = {
      "user=bob password=hunter2 token: abc",
      "\\\"api_key\\\": \\\"v\\\" and 'secret'='s' x\"pwd\"=1",
      "xxtokenyy=1 a.b-c_token_2=v keyring=none",
      "to\xE2\x84\xAA"
      "en=1 pa\xC5\xBFs=2 \xE2\x84\xAA"
      "EY=3",
      "token token token\n\n password\n=\n  v",
      "no secrets here: just words = and colons",
      "signature=\"a b\" credentials = (none)x mysessionkey=z",
      "\"\"token\"=1 \\\\'key'=2 -key-=3",
  };
  for (const auto& text : texts) {
    for (size_t pos = 0; pos <= text.size(); ++pos) {
      Match want, got;
      bool expected = re.find_bounds(text, pos, &want);
      bool found = next_secret_name(re, text, pos, &got);
      ASSERT_EQ(found, expected) << text << " from " << pos;
      if (found) {
        EXPECT_EQ(got.start, want.start) << text << " from " << pos;
        EXPECT_EQ(got.end, want.end) << text << " from " << pos;
      }
    }
  }
}

}  // namespace
}  // namespace corvane::log_redaction
