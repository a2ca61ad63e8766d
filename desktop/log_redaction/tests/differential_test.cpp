// The redactor against its reference pipeline over generated texts, long lines of repeated
// shapes and the libFuzzer seed corpus; the golden tables run the same check on their inputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "corpus.h"
#include "corvane/log_redaction/credential_headers.h"
#include "corvane/log_redaction/path_withhold.h"
#include "corvane/log_redaction/path_withhold_wide.h"
#include "corvane/log_redaction/secret_assignments.h"
#include "corvane/log_redaction/secrets.h"
#include "corvane/log_redaction/url_continuations.h"
#include "corvane/log_redaction/url_passes.h"
#include "differential.h"
#include "reference/credential_headers.h"
#include "reference/path_withhold.h"
#include "reference/secret_assignments.h"
#include "reference/secrets.h"
#include "reference/url_continuations.h"
#include "reference/url_passes.h"

namespace corvane::log_redaction {
namespace {

using testing::expect_matches_reference;

// Pieces that steer the path, assignment, URL and secret scanners into their rarer branches.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> p = {"a/b",
                                             "~/a",
                                             "/mnt/x",
                                             "mnt/",
                                             "mnt",
                                             "{a}",
                                             "<dir>/",
                                             "pwd=a",
                                             "a=",
                                             "key: v",
                                             "x,",
                                             "y;",
                                             "z:",
                                             "(",
                                             "[",
                                             ")",
                                             "]",
                                             "<x>",
                                             "report.pdf",
                                             "data.csv,",
                                             "Q3",
                                             "Plan",
                                             "final",
                                             "later",
                                             "size=10",
                                             "\\",
                                             "C:\\Users\\bob",
                                             "/Users/bob/",
                                             "/home/al/",
                                             "bot_storage/",
                                             "storage/",
                                             "x_index/",
                                             "bot_git/",
                                             "repos/",
                                             "blueprints/",
                                             "lib/python3/",
                                             "site-packages/",
                                             "/usr/lib/",
                                             ".git/",
                                             "x.db",
                                             "[path withheld]",
                                             "home/",
                                             "Library/Application Support/Corvane/",
                                             "https://h.example.com/p/q?sig=abc",
                                             "s3://b/k",
                                             "dbfs:/x/y",
                                             "'s",
                                             "Bob's",
                                             "\xE2\x80\x99",
                                             "Permission denied",
                                             "2/5",
                                             "attempt",
                                             "ext=.py",
                                             "*.log",
                                             "app/",
                                             "runtime/",
                                             "Workspace/",
                                             "token=",
                                             "Bearer",
                                             "x@y.org",
                                             "0123456789abcdef0123456789abcdef01234567",
                                             "password=",
                                             "\"",
                                             "\\\"",
                                             "\xC3\xA9",
                                             "\xE6\x9D\xB1",
                                             "/",
                                             "//",
                                             "\t",
                                             "{",
                                             "}",
                                             "=",
                                             "@",
                                             ".",
                                             "-"};
  return p;
}

std::string random_line(std::mt19937& rng, size_t max_pieces) {
  std::uniform_int_distribution<size_t> pick(0, pieces().size() - 1);
  std::uniform_int_distribution<size_t> count(1, max_pieces);
  std::uniform_int_distribution<int> gap(0, 9);
  std::string line;
  for (size_t n = count(rng); n > 0; --n) {
    line += pieces()[pick(rng)];
    int g = gap(rng);
    line += g < 5 ? " " : g < 7 ? "" : g < 8 ? "  " : g < 9 ? "    " : "\t";
  }
  return line;
}

TEST(Differential, GeneratedCorpus) {
  expect_matches_reference(testing::benign_text(3, 200));
  expect_matches_reference(testing::ordinary_log(64 << 10));
  expect_matches_reference(testing::adversarial_line(16 << 10));
  std::mt19937 rng(5);
  for (int kind = 0; kind < testing::kPlantedKinds; ++kind) {
    for (int i = 0; i < 4; ++i) expect_matches_reference(testing::planted_line(rng, kind).text);
  }
}

// Lines built from pieces that reach the rarer branches; the path step is also compared alone,
// where a difference is easiest to read, in both its 32-bit and its 64-bit form.
TEST(Differential, RandomPathLines) {
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string line = random_line(rng, i % 10 == 0 ? 120 : 16);
    ASSERT_EQ(withhold_path(line), reference::withhold_path(line)) << line;
    ASSERT_EQ(withhold_path_wide(line), reference::withhold_path(line)) << line;
    expect_matches_reference(line);
    if (::testing::Test::HasFailure()) return;
  }
}

// Texts of many lines drawn from a small pool, so that the same paths come back in other lines
// and at other places, as in a log: the path pass answers a path it has seen from memory.
TEST(Differential, RandomPathTextsWithRepeatedPaths) {
  std::mt19937 rng(17);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> pool;
    for (int i = 0; i < 12; ++i) pool.push_back(random_line(rng, 10));
    std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
    std::string text, expected;
    for (int l = 0; l < 80; ++l) {
      std::string line = pool[pick(rng)];
      if (l % 3 == 0) line = random_line(rng, 4) + line;
      text += line + "\n";
      expected += reference::withhold_path(line) + "\n";
    }
    ASSERT_EQ(withhold_paths(text).value_or(text), expected) << text;
    expect_matches_reference(text);
    if (::testing::Test::HasFailure()) return;
  }
}

// Texts made of the characters that steer the assignment scanner's key matching: quotes with
// and without backslashes, separators, Unicode white space, line breaks and secret key words.
TEST(Differential, RandomAssignmentTexts) {
  const std::vector<std::string> bits = {"\"",
                                         "'",
                                         "\\",
                                         ":",
                                         "=",
                                         " ",
                                         "  ",
                                         "\t",
                                         "\xC2\xA0",
                                         "\xC2\x85",
                                         "\xE2\x80\x83",
                                         "\n",
                                         "\r",
                                         "key",
                                         "pwd",
                                         "token",
                                         "api_key",
                                         "Password",
                                         "secret",
                                         "a",
                                         "b1",
                                         "-",
                                         ".",
                                         "_",
                                         "{",
                                         "}",
                                         "[",
                                         "]",
                                         "(none)",
                                         "[REDACTED]",
                                         ",",
                                         ";",
                                         "&",
                                         "/",
                                         "x\xC3\xA9",
                                         "sig",
                                         "count",
                                         "Bearer ",
                                         "true",
                                         "has_"};
  std::mt19937 rng(13);
  std::uniform_int_distribution<size_t> pick(0, bits.size() - 1);
  std::uniform_int_distribution<int> len(1, 40);
  for (int i = 0; i < 6000; ++i) {
    std::string text;
    for (int n = len(rng); n > 0; --n) text += bits[pick(rng)];
    for (bool guard : {true, false}) {
      const std::string expected = reference::redact_secret_assignments(text, guard);
      ASSERT_EQ(redact_secret_assignments(text, guard), expected)
          << ::testing::PrintToString(text) << " guard " << guard;
      // "Nothing" must mean exactly "the text as it is": the pipeline keeps its text then.
      ASSERT_EQ(maybe_redact_secret_assignments(text, guard).value_or(text), expected)
          << ::testing::PrintToString(text) << " guard " << guard;
      ASSERT_EQ(maybe_redact_secret_assignments(text, guard).has_value(), expected != text)
          << ::testing::PrintToString(text) << " guard " << guard;
      // A memo that an earlier call on the same text, with either guard, taught.
      for (bool first : {true, false}) {
        AssignmentMemo memo;
        ASSERT_EQ(redact_secret_assignments(text, first, &memo),
                  reference::redact_secret_assignments(text, first));
        ASSERT_EQ(redact_secret_assignments(text, guard, &memo), expected)
            << ::testing::PrintToString(text) << " guard " << guard << " after " << first;
      }
    }
    expect_matches_reference(text);
    if (::testing::Test::HasFailure()) return;
  }
}

// A quoted key holds at most 128 characters, however many bytes they take.
TEST(Differential, QuotedKeyLengthCountsCharacters) {
  auto repeat = [](std::string_view unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  for (size_t n : {60, 121, 122, 123, 124}) {
    for (std::string_view unit : {"a", "\xC3\xA9", "\xEF\xBF\xBD"}) {
      std::string key = "api_key" + repeat(unit, n);
      expect_matches_reference("{\"" + key + "\": \"sk-abcdefgh\"}");
      expect_matches_reference("x '" + key + "'= hunter2");
    }
  }
  // A key with a space, which only the quoted form takes, just under, at and over the limit.
  for (size_t n : {127, 128, 129, 130, 143, 144, 145}) {
    expect_matches_reference("{\"api key " + std::string(n - 8, 'a') + "\": \"v1\"}");
  }
  // Runs of ASCII that fill whole blocks, broken by a non-ASCII character at every offset.
  for (size_t ascii = 0; ascii < 20; ++ascii) {
    for (size_t n : {7, 8, 9}) {
      std::string key = "pwd" + repeat(std::string(ascii, 'a') + "\xC3\xA9", n);
      expect_matches_reference("{\"" + key + "\": \"v1\"}");
      expect_matches_reference("{\"" + key.substr(0, 125) + "\": 7}");
    }
  }
}

// Letters the pattern engine folds onto ASCII ones must not slip past the byte searches that
// skip passes: U+212A (k) and U+017F (s).
TEST(Differential, FoldedLettersReachThePasses) {
  for (const char* text : {"Coo\xE2\x84\xAAie: abc123",
                           "\xC5\xBF"
                           "et-cookie: v=1",
                           "x-api-\xE2\x84\xAA"
                           "ey: abc",
                           "\xC5\xBF"
                           "ecret=hunter2",
                           "to\xE2\x84\xAA"
                           "en: abcdef",
                           "see https://h.io/a?\xC5\xBFig=abc",
                           "java\xC5\xBF"
                           "cript:alert(1)",
                           "open \xC5\xBFms:123 now",
                           "api_\xE2\x84\xAA"
                           "ey = 'abc'"}) {
    expect_matches_reference(text);
  }
}

// The edges of the shortcuts that skip work: the shortest vendor tokens (a 15-character run) and
// runs one short of them, keys the key scanner jumps to across white space, backslashes, quotes,
// line breaks and non-ASCII spaces before the sign, texts where a case-blind pre-check word
// follows a byte of its first letter, and header fields the secret pass may skip.
TEST(Differential, ShortcutEdges) {
  for (const char* text : {"t xoxb-0123456789 end",
                           "t xoxb-012345678 end",
                           "(xapp-abcdefghij)",
                           "=xapp-abcdefghi",
                           "sk_live_0123456789abcdef",
                           "rk_live_0123456789abcde",
                           "a.b.SG.abcdefghijklmnop.abcdefghijklmnop",
                           "AKIA0123456789ABCDEF",
                           "ab ghp_abcdefghij0123456789 ab",
                           "a b password  =  x",
                           "a \\password\\ = x",
                           "a \\\"password\\\" : x",
                           "x pass\nword = y",
                           "token\n\t=\n x",
                           "a.b-c.secret_key\t:\t v",
                           "k\xC2\xA0= v token\xC2\xA0= v",
                           "key\xE3\x80\x80: abc",
                           "'a:b' pwd=1",
                           "\"x=y\" \"token\": \"a=b\"",
                           "apassword=a bpassword=b",
                           "12:34 pwd: 9",
                           "aauthorization: Basic dXNlcjpwYXNz",
                           "bbearer abc",
                           "Bearer  abc123",
                           "cookie cookie: a=1",
                           "xx-api-key= 1",
                           "AUTHORIZATION:x\n-----BEGIN x",
                           "u=https://a:b@h.io/x authorization: y",
                           "?&sig=1 &&code=2 ?si g=3"}) {
    expect_matches_reference(text);
    expect_matches_reference(std::string("line one\n") + text + "\nline three");
  }
}

// Long lines of one repeated shape, the ones whose time used to grow with the square of their
// length; kept short enough for the reference to finish quickly.
TEST(Differential, RepeatedShapes) {
  const char* units[] = {
      "a/b ",      "~/a ",           "pwd=a ",   "a=",        "mnt/{a} ",
      "a/b x y ",  "/mnt/a b ",      "x/mnt/a ", "(a/b ",     "a/b, ",
      "/usr/a/b ", "lib/python3/a ", "a/x.db ",  "a/.git/b ", "https://h.example.com/seg/"};
  for (const char* unit : units) {
    std::string line;
    while (line.size() < 3000) line += unit;
    ASSERT_EQ(withhold_path(line), reference::withhold_path(line)) << unit;
    ASSERT_EQ(withhold_path_wide(line), reference::withhold_path(line)) << unit;
    expect_matches_reference(line);
  }
}

// The passes that hand back nothing when they find no match: "nothing" must mean that the
// reference pass leaves the text as it is, or the pipeline would keep what the pass withholds.
// The texts hold each pass's pre-check bytes with and without a match after them.
TEST(Differential, PassesThatFindNothingLeaveTheText) {
  using Maybe = std::optional<std::string> (*)(std::string_view);
  using Full = std::string (*)(std::string_view);
  const std::pair<Maybe, Full> passes[] = {
      {maybe_redact_credential_headers, reference::redact_credential_headers},
      {maybe_withhold_url_paths, reference::withhold_url_paths},
      {maybe_withhold_hostless_paths, reference::withhold_hostless_paths},
      {maybe_withhold_url_continuations, reference::withhold_url_continuations},
      {maybe_withhold_hostless_urls, reference::withhold_hostless_urls},
  };
  std::vector<std::string> texts = {
      "",
      "plain words only",
      "authorization",
      "Authorization: Basic dXNlcjpwYXNz",
      "bearer",
      "a bearer abc123 b",
      "Cookie: a=1; b=2",
      "x-api-key: k",
      "a:/b",
      "c:\\x",
      "see https://h.example.com/a/b?x=1 now",
      "https://h.example.com/",
      "ftp://h/a b",
      "dbfs:/mnt/a",
      "@scope/pkg",
      "a@b",
      "failed with url: /a/b",
      "s3://bucket my folder/file.csv",
      "s3://bucket/[path withheld] more words",
      "[path withheld] alone",
      "mailto:bob@example.com",
      "a:b",
      "x+data:abc",
      "javascript:alert(1)",
  };
  std::mt19937 rng(13);
  for (int i = 0; i < 400; ++i) texts.push_back(random_line(rng, 12));
  texts.push_back(testing::ordinary_log(16 << 10));
  for (const auto& text : texts) {
    for (size_t p = 0; p < std::size(passes); ++p) {
      std::optional<std::string> got = passes[p].first(text);
      std::string want = passes[p].second(text);
      if (got) {
        EXPECT_EQ(*got, want) << "pass " << p << ", input: " << text.substr(0, 200);
      } else {
        EXPECT_EQ(want, text) << "pass " << p << " found nothing in: " << text.substr(0, 200);
      }
    }
  }
}

// The assignment call with and without a memo, at the border between a text it hands back as it
// is and one it changes: no sign, signs without a secret key, a key or a name that names one, a
// placeholder that stands where it would go, and a key the slash guard decides on.
TEST(Differential, AssignmentCallThatChangesNothingHandsBackNothing) {
  const std::vector<std::string> texts = {
      "",
      "no signs at all",
      "10:00:00,123 retry 2/5",
      "token_count=512 max_tokens=4096",
      "password=hunter2",
      "password=[REDACTED]",
      "auth failed password=hunter2 user=svc",
      "{\"secret\": \"x\"}",
      "{\"secret\": \"[REDACTED]\"}",
      "api_key\n= v1\n",
      "my_secret_value: abc",
      "/api/password=x1",
      "C:\\dir\\token=abc",
      "config={a: 1}",
      "secret={[REDACTED]}",
      testing::ordinary_log(8 << 10),
  };
  for (const auto& text : texts) {
    for (bool first : {true, false}) {
      for (bool guard : {true, false}) {
        const std::string expected = reference::redact_secret_assignments(text, guard);
        AssignmentMemo memo;
        // The first call teaches the memo (or not); the second may be answered by it.
        std::optional<std::string> taught = maybe_redact_secret_assignments(text, first, &memo);
        EXPECT_EQ(taught.value_or(text), reference::redact_secret_assignments(text, first));
        std::optional<std::string> got = maybe_redact_secret_assignments(text, guard, &memo);
        EXPECT_EQ(got.value_or(text), expected)
            << ::testing::PrintToString(text.substr(0, 200)) << " guard " << guard;
        EXPECT_EQ(got.has_value(), expected != text)
            << ::testing::PrintToString(text.substr(0, 200)) << " guard " << guard;
      }
    }
  }
}

// The secret pass skips its header step when told the headers are settled; a key-block step
// that ran brings it back. Each text here leaves the header pass unchanged, as the caller
// promises, and must come out as the reference's full pass gives it.
TEST(Differential, SecretPassWithSettledHeaders) {
  const std::vector<std::string> texts = {
      "plain",
      "-----BEGIN RSA PRIVATE KEY-----\nMIIabc\n-----END RSA PRIVATE KEY-----\n",
      "-----END RSA PRIVATE KEY----- then -----BEGIN ",
      "key: -----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n",
      "x=1 password=hunter2 ~/notes.txt mail bob@example.com",
      testing::ordinary_log(8 << 10),
  };
  for (const auto& text : texts) {
    ASSERT_EQ(reference::redact_credential_headers(text), text) << text;
    EXPECT_EQ(redact_secrets(text, true), reference::redact_secrets(text)) << text;
    EXPECT_EQ(redact_secrets(text, false), reference::redact_secrets(text)) << text;
  }
}

TEST(Differential, FuzzSeedCorpus) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(LOG_REDACTION_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    std::string text = buf.str();
    expect_matches_reference(text);
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) expect_matches_reference(line);
    ++files;
  }
  EXPECT_GT(files, 0) << "no seed corpus at " << LOG_REDACTION_FUZZ_CORPUS;
}

}  // namespace
}  // namespace corvane::log_redaction
