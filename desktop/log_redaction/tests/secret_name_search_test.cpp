#include "corvane/log_redaction/secret_name_search.h"

#include <gtest/gtest.h>

#include <string>

#include "corvane/log_redaction/credential_headers.h"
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
      // What may stand between the key and its sign: white space of every kind the engine's \s
      // does and does not take, quotes and backslashes in each order, and runs of signs.
      "password \t\n\r\f= a password\v=b token\xC2\xA0=c pwd\n\n\n:\n d",
      "token\\\"=1 token\\'=2 token\"\\=3 token'\"=4 token\\=5 key\\\\=6 key''=7",
      "secret:=:v x==pwd==y ==token= =: a=b:c=d=token:e",
      // Words cut by the start position, at the text's ends and in runs with folded letters.
      "pwd=",
      ":=token",
      "ab_secretK=1 to\xE2\x84\xAA=2 pass\xC5\xBF=3 \xC5\xBF"
      "ecret\xE2\x84\xAA=4",
      "x\\\"signature_prod_abc\\\": 1, credentials\n=\n\"v\" [pass.word]=2",
      // Suffixes whose digits and word characters are not ASCII, and non-ASCII white space.
      "password_\xD9\xA1\xD9\xA2=1 token_prod\xC3\xA9\xC3\xB1 =2 pwd\xC2\x85=3 "
      "secret\xE2\x80\x83\xE3\x80\x80:4 passwordx\xC3\xA9=5 \xC3\xA9key\xC3\xA9=6 "
      "\"token_prod\xC3\xA9\"\xC2\xA0=7",
      // What may follow the word in its run: each suffix with and without its separator, in
      // either case, cut short, doubled or followed by more; runs that end past their word; and
      // every word's ending.
      "token_count=512 max_tokens=4096 tokens=1 token_=2 token-=3 token.=4 tokenx=5",
      "token12=1 token_12=2 token-3=4 token_a1=5 token1a=6 TOKEN_B64=7 tokenbase64=8 token-enc=9",
      "token_value=1 tokenval=2 token_enc1=3 token__enc=4 token_b6=5 tokenb64b64=6 key64=7",
      "token_prod=1 token_production_v2=2 tokenPRODx=3 token_pro=4 token-prod.x=5 x-prod=6",
      "secret_prod-x=1 pwd_prod_=2 token_prod.2=3 token.prod=4 passwordprodprod=5 tokenb64x=6",
      "my.password=1 passwd=2 pwd=3 secret=4 passphrase=5 credential=6 credentials=7 sign=8",
      "signature=9 api-key=10 apikey=11 private_key_pem=12 private-keypem=13 ssh_key=14 pem=15",
      "session_key2=1 sessionkey_prod=2 accesskey_value=3 foo_ord=4 x_ken=5 _ure=6 ial=7",
      "token\"=1 token'_x=2 token\\=3 tokens\\\"=4 \"token_count\": 5, 'max_tokens': 6",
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

// Passing over placeholder values must give what a caller gets by asking the engine again from
// the end of each match whose value group is a placeholder's "[REDACTED".
TEST(NextSecretName, PassesOverPlaceholderValuesAsASearchFromTheirEndWould) {
  const Pattern& re = redaction_pattern(kSecretAssignment);
  auto expected = [&](std::string_view text, size_t pos, Match* want) {
    while (pos <= text.size()) {
      Match full;
      if (!re.find(text, pos, &full)) return false;
      const size_t v = full.group_start(2);
      if (text.substr(v, full.end - v) != "[REDACTED" || !is_redacted_at(text, v)) {
        *want = full;
        return true;
      }
      pos = full.end > full.start ? full.end : full.end + 1;
    }
    return false;
  };
  const std::string texts[] = {
      "password=[REDACTED] user=x token: [REDACTED] pwd=[REDACTED EMAIL] secret=v",
      "password=[REDACTED]token=1 key_pwd=[REDACTED]x api_key= =[REDACTED] tail",
      "\"token\": \"[REDACTED]\", 'pwd'=[REDACTED], \\\"secret\\\"=[REDACTED]\n",
      "password=[REDACTED PRIVATE KEY] pwd=[REDACTED]] token=[REDACTED] token=[REDACTE] x",
      "secret:\xC2\xA0[REDACTED] pwd=:=[REDACTED]\tpassword=[REDACTED]",
      "token=[REDACTED]password=[REDACTED]pwd=[REDACTED]secret=[REDACTED]",
      // Between the sign and the placeholder: every kind of white space the engine's \s may or
      // may not take.
      "pwd=\xC2\x85[REDACTED] pwd=\xE1\x9A\x80[REDACTED] pwd=\xE2\x80\x8A[REDACTED] "
      "pwd=\xE2\x80\xA8[REDACTED] pwd=\xE2\x80\xA9[REDACTED] pwd=\xE2\x80\xAF[REDACTED] "
      "pwd=\xE2\x81\x9F[REDACTED] pwd=\xE3\x80\x80[REDACTED] pwd=\xE1\xA0\x8E[REDACTED] "
      "pwd=\xEF\xBB\xBF[REDACTED] pwd=\xE2\x80\x8B[REDACTED] pwd=\x0B\x0C[REDACTED] "
      "pwd=\x1C[REDACTED] pwd=\r\n[REDACTED] pwd=\xC2\xA0\xE2\x80\x80[REDACTED]",
      "token_count=[REDACTED] max_tokens=1 to\xE2\x84\xAA"
      "en=[REDACTED] pwd=[REDACTED]",
  };
  for (const auto& text : texts) {
    for (size_t pos = 0; pos <= text.size(); ++pos) {
      Match want, got;
      bool expect = expected(text, pos, &want);
      bool found = next_secret_name(re, text, pos, &got, true);
      ASSERT_EQ(found, expect) << text << " from " << pos;
      if (found) {
        EXPECT_EQ(got.start, want.start) << text << " from " << pos;
        EXPECT_EQ(got.end, want.end) << text << " from " << pos;
      }
    }
  }
}

}  // namespace
}  // namespace corvane::log_redaction
