#include "corvane/log_redaction/credential_headers.h"

#include <gtest/gtest.h>

#include "case_table.h"
#include "differential.h"

namespace corvane::log_redaction {
namespace {

using testing::Case;

TEST(CredentialHeaders, GoldenCases) {
  const Case cases[] = {
      {"Authorization: Bearer abc.def", "Authorization: [REDACTED]", "whole header value"},
      {R"({"x-api-key": "k-123", "n": 1})", R"({"x-api-key": "[REDACTED]", "n": 1})",
       "quotes around the separator stay"},
      {"Set-Cookie: sid=abc; Path=/; HttpOnly", "Set-Cookie: [REDACTED]", "to the line end"},
      {"proxy-authorization=Basic dXNlcjpwYXNz", "proxy-authorization=[REDACTED]", "= form"},
      {"sent Bearer tok123 to server", "sent Bearer [REDACTED] to server", "bearer token"},
      {"BEARER  ab%2Fcd more words", "BEARER [REDACTED]", "encoded slash runs to the line end"},
      {"Bearer a/b second, next=1", "Bearer [REDACTED] next=1", "value ends before next="},
      {"Bearer (tok)", "Bearer [REDACTED])", "token stops at )"},
      {"Bearer \"", "Bearer \"", "a lone quote is no token"},
      {"bearer\t\t[REDACTED]", "bearer\t\t[REDACTED]", "already redacted"},
      {"Bearer [REDACTED].", "Bearer [REDACTED].", "period at the text end ends the value"},
      {"xBearer tok", "xBearer tok", "not at a word start"},
      {"éBearer tok", "éBearer tok", "Unicode letter before the word"},
      {"line1\nAuthorization: x\nline3", "line1\nAuthorization: [REDACTED]\nline3",
       "other lines stay"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_credential_headers(c.input), c.expected) << c.why;
    testing::expect_matches_reference(c.input);
  }
}

// A cookie's value often holds quoted parts; the header value runs to the end of its line, and a
// header written as a quoted JSON value ends at its closing quote.
TEST(CredentialHeaders, CookieValuesNeverSurviveQuotes) {
  const Case cases[] = {
      {R"(Cookie: sid="abc"; Path=/)", "Cookie: [REDACTED]", "quoted cookie value"},
      {R"(set-cookie: a=1; token="xyz"; Secure)", "set-cookie: [REDACTED]", "quoted attribute"},
      {"Cookie: sid='abc'\nnext line", "Cookie: [REDACTED]\nnext line", "stops at the line end"},
      {R"({"cookie": "sid=abc", "user": "u"})", R"({"cookie": "[REDACTED]", "user": "u"})",
       "JSON value ends at its closing quote"},
      {R"({\"cookie\": \"sid=\\\"q\\\"\", \"n\": 1})", R"({\"cookie\": \"[REDACTED]\", \"n\": 1})",
       "escaped JSON value"},
  };
  for (const auto& c : cases) {
    std::string out = redact_credential_headers(c.input);
    testing::expect_matches_reference(c.input);
    EXPECT_EQ(out, c.expected) << c.why;
    EXPECT_EQ(out.find("abc"), std::string::npos) << c.why;
  }
}

TEST(ValueHelpers, RedactedAtAndValueEnd) {
  EXPECT_FALSE(is_redacted_at("[REDACTED]x", 0));
  EXPECT_TRUE(is_redacted_at("[REDACTED],", 0));
  EXPECT_TRUE(is_redacted_at("\"[REDACTED]\"", 0));
  EXPECT_TRUE(is_redacted_at("[withheld: control sequence]\n", 0));
  EXPECT_FALSE(is_redacted_at("[withheld: control sequence] x", 0));
  EXPECT_TRUE(ends_value(""));
  EXPECT_TRUE(ends_value(". x"));
  EXPECT_FALSE(ends_value(".x"));
  EXPECT_EQ(value_end("one,key=1", 0), 3u);
  EXPECT_EQ(value_end("one, key=1", 0), 4u);
  EXPECT_EQ(value_end("ab cd\nef", 0), 5u);
  EXPECT_EQ(value_end("ab [withheld: control sequence]", 0), 3u);
}

}  // namespace
}  // namespace corvane::log_redaction
