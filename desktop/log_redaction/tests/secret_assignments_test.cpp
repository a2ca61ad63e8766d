#include "corvane/log_redaction/secret_assignments.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "corvane/log_redaction/patterns.h"
#include "reference/secret_assignments.h"

#include "case_table.h"
#include "differential.h"

namespace corvane::log_redaction {
namespace {

using testing::Case;

TEST(SecretAssignments, GoldenCasesWithSlashGuard) {
  const Case cases[] = {
      {"password=hunter2 next", "password=[REDACTED]", "after = the value runs to the line end"},
      {"password=hunter2 user=bob", "password=[REDACTED] user=bob", "the next field ends it"},
      {"password: one two", "password: [REDACTED] two", "one word after a single colon"},
      {R"(apiKey: "abc")", R"(apiKey: "[REDACTED]")", "quoted value"},
      {"secret='abc'", "secret='[REDACTED]'", "apostrophes"},
      {R"({"a": 1, "sessionId": "s-1", "b": 2})", R"({"a": 1, "sessionId": "[REDACTED]", "b": 2})",
       "JSON member"},
      {"max_tokens=4096", "max_tokens=4096", "count word"},
      {"token_count=5", "token_count=5", "count word"},
      {"input_tokens: 12", "input_tokens: 12", "count word"},
      {"tokenizer=bert", "tokenizer=bert", "tokenizer"},
      {"max_token=12", "max_token=[REDACTED]", "name pass"},
      {"refreshToken=abc", "refreshToken=[REDACTED]", "camel case"},
      {"pin=1234", "pin=[REDACTED]", "credential word"},
      {"token: expired", "token: expired", "prose word"},
      {"has_token: true", "has_token: true", "has_ flag"},
      {"token=(not set)", "token=(not set)", "unset marker"},
      {"signature=abc", "signature=[REDACTED]", "name pass"},
      {"family_signature_shape=abc", "family_signature_shape=abc", "exempt key"},
      {"Authorization: Basic dXNlcjpwYXNz rest", "Authorization: [REDACTED] rest",
       "scheme word and the word after"},
      {R"(credentials: {"a": {"b": 1}} rest)", "credentials: {[REDACTED]} rest", "object value"},
      {"secret: [1, 2] more", "secret: [REDACTED] more", "list value"},
      {R"(client_secret=""abc more)", "client_secret=[REDACTED]", "glued empty quotes"},
      {"/api/password=x1", "/api/password=x1", "path segment"},
      {"at [token:42] in", "at [token:42] in", "source location"},
      {"password=No such file or directory", "password=No such file or directory",
       "system error text"},
      {"X-Api-Key=k1", "X-Api-Key=[REDACTED]", "joined apikey"},
      {"mytoken=1", "mytoken=[REDACTED]", "tail of a token key"},
      {"password={ never closed", "password={[REDACTED]}", "unclosed object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secret_assignments(c.input, true), c.expected) << c.why;
    testing::expect_matches_reference(c.input);
  }
}

TEST(SecretAssignments, SlashGuardOff) {
  EXPECT_EQ(redact_secret_assignments("/api/password=x1", false), "/api/password=[REDACTED]");
}

// A memo answers only for the bytes and guard it saw: a key the guard kept in one call is
// redacted by a later call without the guard, and other text is scanned afresh.
TEST(SecretAssignments, MemoOfAnUnchangedCall) {
  struct Row {
    std::string first;
    bool first_guard;
    std::string then;
    bool then_guard;
    std::string expected;
  };
  const Row rows[] = {
      {"/api/password=x1", true, "/api/password=x1", false, "/api/password=[REDACTED]"},
      {"/api/password=x1", true, "/api/password=x1", true, "/api/password=x1"},
      {"dir\\token=abc", true, "dir\\token=abc", false, "dir\\token=[REDACTED]"},
      {"user=bob id:42", true, "user=bob id:42", false, "user=bob id:42"},
      {"user=bob id:42", true, "user=bob pwd:42", true, "user=bob pwd:[REDACTED]"},
      {"user=bob id:42", false, "user=bob id:42 token=t", false, "user=bob id:42 token=[REDACTED]"},
  };
  for (const auto& r : rows) {
    AssignmentMemo memo;
    EXPECT_EQ(redact_secret_assignments(r.first, r.first_guard, &memo), r.first);
    EXPECT_EQ(redact_secret_assignments(r.then, r.then_guard, &memo), r.expected) << r.then;
  }
}

// A memo primed on one text must not change what a call on an edited text gives. Random texts of
// assignment-like pieces, one edit (insert, delete or replace) at a random offset, every pairing of
// the two guard settings.
TEST(SecretAssignments, MemoPrimedOnAnEarlierTextAgreesWithAFreshScan) {
  // clang-format off
  std::vector<std::string> pieces = {
      "password", "token", "apiKey", "user", "pwd", "max_tokens", "secret", "id", "has_token", "=",
      ":", ": ", "= ", " ", "  ", "\n", "\r\n", "\t", "\"", "'", "\\", "/", "[", "]", "{", "}",
      ",", ";", "&", "(none)", "[REDACTED]", "abc", "x1", "true", "Basic", "é", "\u2003",
      "No such file or directory", "[withheld: control sequence]", "a.b-c_d", "\\\""};
  // clang-format on
  pieces.push_back(std::string(40, 'x'));
  pieces.push_back(std::string(90, ' '));
  std::mt19937 rng(20261227);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto random_text = [&](size_t count) {
    std::string t;
    for (size_t i = 0; i < count; ++i) t += pieces[pick(pieces.size())];
    return t;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string before = random_text(1 + pick(60));
    std::string after = before;
    const size_t at = pick(before.size() + 1);
    switch (pick(3)) {
      case 0:
        after.insert(at, random_text(1 + pick(3)));
        break;
      case 1:
        after.erase(at, 1 + pick(8));
        break;
      default:
        after.replace(at, 1 + pick(4), random_text(1 + pick(2)));
        break;
    }
    for (int guards = 0; guards < 4; ++guards) {
      const bool first_guard = (guards & 1) != 0, then_guard = (guards & 2) != 0;
      AssignmentMemo memo;
      EXPECT_EQ(redact_secret_assignments(before, first_guard, &memo),
                redact_secret_assignments(before, first_guard));
      ASSERT_EQ(redact_secret_assignments(after, then_guard, &memo),
                redact_secret_assignments(after, then_guard))
          << "before: " << ::testing::PrintToString(before)
          << "\nafter: " << ::testing::PrintToString(after) << "\nguards " << first_guard << " "
          << then_guard;
    }
  }
}

// Edits far from where the decision they change was taken: a separator run over lines, a
// bracket value's end, a key run the edit lengthens, a text end the edit moves.
TEST(SecretAssignments, MemoPrimedOnAnEarlierTextAtFarReads) {
  struct Row {
    std::string before, after;
  };
  const std::string pad(300, 'a');
  const Row rows[] = {
      {"x=1\npassword\n\n\n", "x=1\npassword\n\n\n= hunter2"},
      {"x=1 token", "x=1 token=abc"},
      {"x=1 secret: [1, 2", "x=1 secret: [1, 2] tail"},
      {"x=1 secret: [1, \"a\n2]", "x=1 secret: [1, \"a\"\n2]"},
      {"x=1 tok" + pad, "x=1 tok" + pad + "en=v"},
      {"x=1 token" + pad + "=v", "x=1 token" + pad + " =v"},
      {"pwd=a pwd=b\n" + pad + "\npwd=c", "pwd=a pwd=b\n" + pad + "\npwd=c d"},
      {"pwd=a\nkey: No such file", "pwd=a\nkey: No such file or directory"},
      {"secret: [1,\n" + pad + ", x] b=1 pwd=2", "secret: [1,\n" + pad + "] , x] b=1 pwd=2"},
      {"id: 1 \"password\" ", "id: 1 \"password\" : \"v\""},
  };
  for (const auto& r : rows) {
    for (bool guard : {true, false}) {
      AssignmentMemo memo;
      redact_secret_assignments(r.before, guard, &memo);
      EXPECT_EQ(redact_secret_assignments(r.after, guard, &memo),
                redact_secret_assignments(r.after, guard))
          << r.after;
      // And back: the edited text primes the memo for the original.
      EXPECT_EQ(redact_secret_assignments(r.before, guard, &memo),
                redact_secret_assignments(r.before, guard))
          << r.before;
    }
  }
}

TEST(SecretKey, Classification) {
  struct Row {
    const char* key;
    bool secret;
  };
  const Row rows[] = {
      {"api_key", true},      {"X-Api-Key", true},      {"sessionId", true},
      {"max_tokens", false},  {"prompt_tokens", false}, {"refreshToken", true},
      {"access_token", true}, {"tokens", false},        {"tokenizer", false},
      {"signature", false},   {"user", false},          {"cookie", true},
      {"id_token", true},     {"totaltokens", false},   {"APIKey", true},
  };
  for (const auto& r : rows) EXPECT_EQ(is_secret_key(r.key), r.secret) << r.key;
  EXPECT_EQ(snake_key("APIKey"), "api_key");
  EXPECT_EQ(snake_key("sessionId"), "session_id");
  EXPECT_EQ(key_words("a-b_c9"), (std::vector<std::string>{"a", "b", "c9"}));
}

// The key scanner looks only at the starts where a key may begin: quotes (and a backslash right
// before one), whose quoted key may hold the sign, and the bare key that ends at the sign. Keys
// after quotes that open before them, quoted keys that hold a sign or reach a later one, bare
// keys wrapped in quotes, a non-ASCII space before the sign and lines without a sign must give
// the reference's result from every start.
TEST(SecretAssignments, KeyStartsAgreeWithTheReferenceFromEveryStart) {
  const std::vector<std::string> shapes = {
      "x \"a b\" password=hunter2 y",
      "  File \"/a/b.py\", line 3, in run\n[t] password: s3cret\n",
      "{\"k\": \"v:w\", \"token\": \"abc\", \"n\": 1}",
      "'x' \\\"pwd\\\": a, b",
      "a\"pwd\"=v ab\"cd\"= v",
      "\"pwd\\\" = v",
      "q\" pwd\xC2\xA0= v",
      "\"x\" pwd\\\"=v \\pwd=w",
      "secret=\"x:y\" z 'api key':v",
      "'it''s' api_key :x",
      "\"unclosed pwd=v",
      "\\\"token\\\": \\\"abc\\\"",
      "\"a\" \"b\"\"c\" token",
      "x \\\"api key\\\": hunter2 {\\\"my token\\\":\\\"abc\\\"}",
      // Keys of two and three bytes, ASCII or not, where the short ones are passed over.
      "ke=a key=b pw=c pwd=d \xC3\xA9=e sid=f 'id':g \"ot\":h \\\"pin\\\"=i",
  };
  for (const auto& shape : shapes) {
    const std::string text = shape + " " + shape;
    for (size_t pos = 0; pos < text.size(); ++pos) {
      if ((static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) continue;
      const std::string_view in = std::string_view(text).substr(pos);
      for (bool guard : {true, false}) {
        ASSERT_EQ(redact_secret_assignments(in, guard),
                  reference::redact_secret_assignments(in, guard))
            << ::testing::PrintToString(std::string(in)) << " guard " << guard;
      }
    }
  }
}

// The key pre-filter looks only where three letters begin a secret piece: every piece, in
// either case, split by separators, at the start, middle and end of a key, and near misses must
// be judged as the reference judges them.
TEST(SecretAssignments, SecretKeysAgreeWithTheReference) {
  const std::string pieces[] = {
      "key", "password", "passwd", "pwd", "passphrase", "pin", "secret", "sig", "sid", "session",
      "credential", "cookie", "token", "otp", "auth", "bearer", "ke", "pas", "se", "to_ken",
      "Pass-Word", "API_KEY", "x9key9",
      // Digits and non-ASCII bytes inside or around a piece, pieces split by other bytes.
      "t0ken", "ke1y", "1to1ken", "k\xC3\xA9y", "\xC3\xA9key", "se-ss.ion", "S.E.C.R.E.T", "tOkEn",
      "PA\xC5\xBFSWORD", "api_\xE2\x84\xAAey"};
  for (const auto& piece : pieces) {
    for (const std::string& key : {piece, "my_" + piece, piece + "Id", "a" + piece + "b",
                                   "9" + piece, "\"" + piece + "\""}) {
      EXPECT_EQ(is_secret_key(key), reference::is_secret_key(key)) << key;
    }
  }
}

// A joined key holds only lower-case letters and digits; there the literal word search must
// answer as the secret-word pattern does: every word whole, at either end and inside, and every
// near miss (a letter dropped, doubled or changed, a digit inside), and
// random keys drawn from the words' letters.
TEST(SecretAssignments, SecretWordSearchAgreesWithThePattern) {
  const Pattern& re = redaction_pattern(kSecretKeyWord);
  const std::vector<std::string> words = {
      "password",      "passwd",     "pwd",        "secret",     "token",       "apikey",
      "accesskey",     "privatekey", "passphrase", "credential", "credentials", "accountkey",
      "encryptionkey", "masterkey",  "signingkey", "hmackey",    "authkey",     "sshkey",
      "sessionkey",    "privkey",    "signature",  "key",        "session",     "pass"};
  std::vector<std::string> joined;
  for (const auto& w : words) {
    for (const std::string& k : {w, "x" + w, w + "9", "my" + w + "id", w + w}) joined.push_back(k);
    for (size_t i = 0; i < w.size(); ++i) {
      joined.push_back(w.substr(0, i) + w.substr(i + 1));               // dropped
      joined.push_back(w.substr(0, i) + w[i] + w.substr(i));            // doubled
      joined.push_back(w.substr(0, i) + 'q' + w.substr(i + 1));         // changed
      if (i > 0) joined.push_back(w.substr(0, i) + "1" + w.substr(i));  // split by a digit
    }
  }
  std::mt19937 rng(20240611);
  const std::string letters = "pasworddtkenciyhmgvu0";
  for (int n = 0; n < 20000; ++n) {
    std::string k;
    const size_t len = 3 + rng() % 14;
    while (k.size() < len) {
      if (rng() % 4 == 0) {
        const std::string& w = words[rng() % words.size()];
        k += w.substr(0, 1 + rng() % w.size());
      } else {
        k += letters[rng() % letters.size()];
      }
    }
    joined.push_back(k);
  }
  size_t found = 0;
  for (const auto& k : joined) {
    const bool expected = re.search(k);
    found += expected ? 1 : 0;
    ASSERT_EQ(holds_secret_word(k), expected) << k;
  }
  // Both answers are reached in bulk, or the table proves little.
  EXPECT_GT(found, 200u);
  EXPECT_GT(joined.size() - found, 200u);
}

TEST(SecretAssignments, ValueHelpers) {
  EXPECT_TRUE(is_wrapped("\\\"ab\\\""));
  EXPECT_TRUE(is_wrapped("'a'"));
  EXPECT_FALSE(is_wrapped("'a"));
  EXPECT_EQ(wrapped_placeholder("'x'"), "'[REDACTED]'");
  EXPECT_EQ(wrapped_placeholder("\\\"x\\\""), "\\\"[REDACTED]\\\"");
  EXPECT_EQ(skip_redacted_run("[REDACTED]abc def", 0), 13u);
  EXPECT_TRUE(starts_with_os_error_text("permission denied, retry"));
  EXPECT_FALSE(starts_with_os_error_text("Permission deniedX"));
}

}  // namespace
}  // namespace corvane::log_redaction
