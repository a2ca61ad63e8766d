#include "corvane/log_redaction/secrets.h"

#include <gtest/gtest.h>

#include <random>

#include "corvane/log_redaction/patterns.h"

#include "case_table.h"
#include "differential.h"

namespace corvane::log_redaction {
namespace {

using testing::Case;

const std::string kDigest = "0123456789abcdef0123456789abcdef01234567";

TEST(RedactSecrets, GoldenCases) {
  const Case cases[] = {
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nxyz\n-----END RSA PRIVATE KEY-----\nb",
       "a\n[REDACTED PRIVATE KEY]\nb", "whole key block"},
      {"MIIE\nxyz\n-----END PRIVATE KEY-----\nafter", "[REDACTED PRIVATE KEY]\nafter",
       "block cut at the start"},
      {"before\n-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIE", "before\n[REDACTED PRIVATE KEY]",
       "block cut at the end"},
      {"sent with Basic dXNlcjpwYXNzMQ==", "sent with Basic [REDACTED]", "base64 with a digit"},
      {"sent with Basic\ndXNlcjpwYXNzMQ==", "sent with Basic [REDACTED]", "line break"},
      {"sent with Basic dXNlcjpwYXNz", "sent with Basic [REDACTED]", "letters decoding to a colon"},
      {"basic authentication failed", "basic authentication failed", "prose"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_nature-x ok", "jwt [REDACTED] ok", "JWT"},
      {"url https://alice:pw@db.example.com/x", "url https://[REDACTED]@db.example.com/x",
       "URL credentials"},
      {"a?sig=abc&x=1", "a?sig=[REDACTED]&x=1", "signed query"},
      {"a&Code=abc#f", "a&Code=[REDACTED]#f", "code parameter"},
      {"mail bob.smith@example.com now", "mail [REDACTED EMAIL] now", "e-mail"},
      {"mail bob%40example.com now", "mail [REDACTED EMAIL] now", "encoded at sign"},
      {"mail bob＠example.com now", "mail [REDACTED EMAIL] now", "full-width at sign"},
      {"user @bob and admin@localhost", "user @bob and admin@localhost", "no dotted domain"},
      {"mail jörg@exämple.de now", "mail [REDACTED EMAIL] now", "Unicode address"},
      {"hook https://hooks.slack.com/services/T0/B0/XyZ", "hook https://hooks.slack.com/[REDACTED]",
       "webhook"},
      {"commit " + kDigest, "commit " + kDigest, "digest after a label"},
      {"value " + kDigest, "value [REDACTED]", "digest without a label"},
      {"checksum_sha1=" + kDigest, "checksum_sha1=" + kDigest, "hash field"},
      {"password_sha1=" + kDigest, "password_sha1=[REDACTED]", "secret hash field"},
      {"x " + std::string(45, 'a') + " " + std::string(45, '7'),
       "x " + std::string(45, 'a') + " " + std::string(45, '7'), "letters only, digits only"},
      {"id a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6q7r8s9t0", "id [REDACTED]", "random run"},
      {"col quarterly_sales_2024_regional_email_harvester",
       "col quarterly_sales_2024_regional_email_harvester", "collection name"},
      {"t thread_0123456789abcdef0123456789abcdef", "t thread_0123456789abcdef0123456789abcdef",
       "prefixed id"},
      {"[withheld: control sequence]", "[withheld: control sequence]", "placeholder stays"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.input), c.expected) << c.why;
    testing::expect_matches_reference(c.input);
  }
}

TEST(RedactSecrets, VendorTokens) {
  const std::string tokens[] = {
      "sk-abcdefghijklmnop1234",
      "AKIAABCDEFGHIJKLMNOP",
      "ASIAABCDEFGHIJKLMNOP",
      "ghp_abcdefghijklmnopqrst1234",
      "gho_abcdefghijklmnopqrst1234",
      "ghs_abcdefghijklmnopqrst1234",
      "ghu_abcdefghijklmnopqrst1234",
      "ghr_abcdefghijklmnopqrst1234",
      "github_pat_abcdefghij_klmnopqrst12",
      "xoxb-1234567890-abc",
      "dapi0123456789abcdef0123456789abcdef",
      "AIzaSyA-abcdefghijklmnopqrstuvwxyz12345",
      "sk_live_abcdefghijklmnop",
      "rk_live_abcdefghijklmnop",
      "glpat-abcdefghijklmnopqrst",
      "hf_abcdefghijklmnopqrstuvwxyzABCD",
      "dose0123456789abcdef0123456789abcdef",
      "SG.abcdefghijklmnop.abcdefghijklmnop",
      "ATATTabcdefghijklmnopqrst",
      "xapp-1-A0-123-abc",
  };
  for (const auto& t : tokens) {
    EXPECT_EQ(redact_secrets("token in log " + t + " end"), "token in log [REDACTED] end") << t;
  }
  EXPECT_EQ(redact_secrets("mask-abcdefghijklmnop1234"), "mask-abcdefghijklmnop1234");
}

TEST(TokenTests, DigestsAndCollections) {
  EXPECT_TRUE(is_hex_digest(kDigest));
  EXPECT_TRUE(is_hex_digest(std::string(64, 'A')));
  EXPECT_FALSE(is_hex_digest(std::string(128, 'A')));
  EXPECT_TRUE(is_hex_digest(std::string(128, 'a')));
  EXPECT_FALSE(is_hex_digest("0123456789abcdef0123456789ABCDEF01234567"));
  EXPECT_TRUE(is_collection_name("sales_index"));
  EXPECT_FALSE(is_collection_name("_index"));
  EXPECT_FALSE(is_collection_name("a__b_index"));
  EXPECT_FALSE(is_collection_name("Sales_index"));
  EXPECT_FALSE(is_collection_name("a-b_index"));
  EXPECT_TRUE(is_collection_name("chat_thread_messages"));
}

}  // namespace
}  // namespace corvane::log_redaction

namespace corvane::log_redaction {
namespace {

// Long tokens are found by hand, not by the engine: runs just under, at and over the length,
// '=' padding beyond two, runs that touch the text's ends and runs split by other characters,
// and tokens that stay (no digit, a labelled digest, a prefixed id) before, between and after
// withheld ones, as the output is begun only at the first one withheld.
TEST(RedactSecrets, LongTokenRunsAgreeWithTheReference) {
  const std::string run39 = "a1" + std::string(37, 'b');
  const std::string run40 = run39 + "c";
  const std::string name = "google-cloud-cli-app-engine-python-extras";
  const std::string digest = "commit 0123456789abcdef0123456789abcdef01234567";
  const std::string inputs[] = {
      run39,
      run40,
      run40 + "=",
      run40 + "===",
      "x " + run40 + "==. " + run39 + "-" + run39,
      "key=" + run40 + " " + run40 + "/" + run40,
      run39 + "." + run40 + "_",
      std::string(40, '7') + " " + std::string(40, 'z'),
      name + ":all\n" + digest + "\n" + name,
      name + " " + digest + " " + run40 + " " + name + " " + run40 + "\n" + digest,
      run40 + " " + name,
      "x " + name + "\n\n" + name + "=" + run40,
  };
  for (const auto& in : inputs) testing::expect_matches_reference(in);
}

// The long-token search looks at one byte in forty between runs; from every start position it
// must give the engine's matches: runs just under, at and over 40 and 80, padding of one to
// three '=', runs cut by other bytes (ASCII and not) at every offset from the start, runs at the
// text's ends.
TEST(NextLongToken, AgreesWithTheEngineFromEveryStart) {
  const Pattern& engine = redaction_pattern(kLongToken);
  auto run = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "a1_-Zq"[i % 6];
    return s;
  };
  const std::string texts[] = {
      run(39),
      run(40),
      run(41) + "=",
      " " + run(79) + "== " + run(80) + "=== " + run(81) + " ",
      run(40) + "." + run(39) + "/" + run(40) + "=x" + run(45),
      run(20) + "=" + run(20) + "\xC3\xA9" + run(40) + "\xE2\x80\x83" + run(39) + "==",
      "x " + run(38) + " " + run(39) + " " + run(40) + " " + run(120) + "=",
      std::string(100, '=') + run(40) + std::string(3, '=') + run(1) + " " + run(79),
  };
  int found = 0;
  for (const auto& text : texts) {
    for (size_t first = 0; first <= text.size(); ++first) {
      for (size_t pos = first; pos <= text.size();) {
        Match want, got;
        bool w = engine.find(text, pos, &want);
        bool g = next_long_token(text, pos, &got);
        found += w;
        ASSERT_EQ(g, w) << "'" << text << "' from " << first << ", at " << pos;
        if (!w) break;
        ASSERT_EQ(got.start, want.start) << "'" << text << "' from " << first << ", at " << pos;
        ASSERT_EQ(got.end, want.end) << "'" << text << "' from " << first << ", at " << pos;
        ASSERT_EQ(got.group(0), want.group(0));
        pos = want.end;
      }
    }
  }
  EXPECT_GT(found, 0);
}

// The URL-credentials search asks the engine only at the scheme before each "://"; from every
// position it must give the engine's own match, groups and all: schemes of every allowed byte,
// starting in a digit or sign, glued to other words or to an earlier "://", credentials without
// a password or an '@', and random texts of those pieces.
TEST(NextUrlCredentials, AgreesWithTheEngineFromEveryStart) {
  const Pattern& engine = redaction_pattern(kUrlCredentials);
  std::vector<std::string> texts = {
      "https://bob:pw@host/x ftp://a:@h s3+x.y-z://u:p@h 1a://u:p@h +://u:p@h",
      "x://u@h http://u:p/q@h http://u:p?x@h ://u:p@h a:://u:p@h",
      "ab://cd://u:p@h://v:q@h xhttp://u:p@h \xC3\xA9http://u:p@h",
      "http://u:p@h http://u\xE3\x80\x80:p@h http://u:p\xE3\x80\x80@h http://u:p#@h",
  };
  const std::vector<std::string> pieces = {"http",
                                           "://",
                                           "a",
                                           "Z",
                                           "1",
                                           "+",
                                           ".",
                                           "-",
                                           ":",
                                           "/",
                                           "@",
                                           "?",
                                           "#",
                                           " ",
                                           "u",
                                           "p",
                                           "\xE3\x80\x80",
                                           "\xC3\xA9",
                                           "\n"};
  std::mt19937 rng(29);
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1), length(1, 24);
  for (int i = 0; i < 4000; ++i) {
    std::string t;
    for (size_t n = length(rng); n > 0; --n) t += pieces[piece(rng)];
    texts.push_back(std::move(t));
  }
  int found = 0;
  for (const auto& text : texts) {
    for (size_t pos = 0; pos <= text.size(); ++pos) {
      Match want, got;
      const bool w = engine.find(text, pos, &want);
      found += w;
      ASSERT_EQ(next_url_credentials(text, pos, &got), w) << text << " from " << pos;
      if (w) ASSERT_TRUE(testing::same_match(got, want)) << text << " from " << pos;
    }
  }
  EXPECT_GT(found, 100);
}

// The e-mail search starts the engine just before the next mark; from every start position it
// must give the match the engine's own search gives: local parts of ASCII, non-ASCII word
// characters and "%+.-", each kind of mark, marks that start no match, a "%40" inside a local
// part, and a leading boundary that only the text before the run decides.
TEST(NextEmailAddress, AgreesWithTheEngineFromEveryStart) {
  const Pattern& engine = redaction_pattern(kEmailAddress);
  const std::string texts[] = {
      "mail bob@example.com and x@y, then getty@tty1.service -> /lib/x",
      "a.b%c+d-e@host.example.org;user%40host.example.org q\xEF\xBC\xA0"
      "example.com",
      "jos\xC3\xA9.p\xC3\xA9rez@exa\xC3\xB1o.es \xC3\xA9@e.fr @@@ @a.bc a@ a@b a@b.c1",
      "_x@host.io x_@y.zz %40%40a@b.cd ab%4@c.de 100%@x.yy @%40@x.io",
      "\xE2\x80\x94"
      "bob@example.com\xE2\x80\x94 \xCC\x81"
      "al@x.com q@r.st\xC3\xA9",
      "no mark here at all, only words and 50% of them",
      "a@b.cc+d@e.ff+g%40h.ii-j@k.ll.m@n.oo@p.qq a@b.cc+d@e.ff",
      "x@y x@y.z@w.io x@ @.io .@x x@y@z.ab. a@b@c@d e@f.gh",
      "padding, padding and \xEF\xBF\xBD 5% then x\xEF\xBC\xA0"
      "example.com, 100%40x.io and a@b.cd",
      // Last labels: one letter, a digit, a dot at the stretch's end, labels that only a later
      // dot completes, non-ASCII letters and marks after the dot.
      "x@y.z x@y.z x@y.zz x@y.z1 x@y.1a x@y.a1.bc x@y.z. x@y. x@y.-ab x@y.z.zz x@y.z_ab",
      "x@y.\xC3\xA9\xC3\xA9 x@y.\xC3\xA9 x@y.a\xC3\xA9 x@y.\xCC\x81"
      "ab x@y.a\xCC\x81 x@y.z+x@y.zz x@y.z@w.ab x@y.zz",
  };
  int found = 0;
  for (const auto& text : texts) {
    for (size_t first = 0; first <= text.size(); ++first) {
      // From `first`, then on from each match's end, as the replacing loop calls it.
      EmailAddressSearch search;
      for (size_t pos = first; pos <= text.size();) {
        Match want, got;
        bool w = engine.find(text, pos, &want);
        bool g = search(text, pos, &got);
        found += w;
        ASSERT_EQ(g, w) << "'" << text << "' from " << first << ", at " << pos;
        if (!w) break;
        ASSERT_EQ(got.start, want.start) << "'" << text << "' from " << first << ", at " << pos;
        ASSERT_EQ(got.end, want.end) << "'" << text << "' from " << first << ", at " << pos;
        pos = want.end;
      }
    }
  }
  EXPECT_GT(found, 0);
}

}  // namespace
}  // namespace corvane::log_redaction
