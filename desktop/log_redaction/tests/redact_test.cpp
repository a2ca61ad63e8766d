#include "corvane/log_redaction/redact.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include "case_table.h"
#include "corpus.h"
#include "differential.h"

namespace corvane::log_redaction {
namespace {

using testing::Case;

TEST(RedactDriver, EscapeColourBreakAndControlPasses) {
  const Case cases[] = {
      {R"({"msg":"\u001b[31mred\u001b[0m"})", R"({"msg":"red"})", "passes 1 and 2"},
      {R"({"a":"\u00e9"})", R"({"a":"é"})", "pass 1"},
      {R"({"a":"x\u2028y"})", R"({"a":"x y"})", "passes 1 and 3"},
      {R"({"a":"\u0041"})", R"({"a":"\u0041"})", "ASCII escapes stay"},
      {R"({"a":"\\u00e9"})", R"({"a":"\\u00e9"})", "escaped backslash"},
      {R"({"a":"\ud83d\ude00"})", "{\"a\":\"\U0001F600\"}", "surrogate pair"},
      {R"({"a":"\ud83d x"})", R"({"a":"\ud83d x"})", "lone high surrogate"},
      {R"({"a":"\udc00"})", R"({"a":"\udc00"})", "lone low surrogate"},
      {R"( {"a":"\u00e9"})", R"( {"a":"\u00e9"})", "a leading space is no JSON line"},
      {R"([INFO] {"a":"\u00e9"})", R"([INFO] {"a":"\u00e9"})", "not a JSON line"},
      {"\x1b[2Kprogress 50%", "[withheld: control sequence]", "control in the first word"},
      {"copied to /tmp/out then \x1b]0;title", "copied to [withheld: control sequence]",
       "a slash before moves the cut"},
      {"ok \xc2\x85x tail\nnext", "ok [withheld: control sequence]\nnext", "C1 control"},
      {"a\x0b"
       "b\x0c"
       "c",
       "a b c", "vertical tab and form feed"},
      {"a\rb\x07"
       "c\x08",
       "a\rb\x07"
       "c\x08",
       "CR, BEL and backspace stay"},
      {"line\n", "line\n", "trailing line feed"},
      {"{\"a\":\"\\u00e9\"}\n", "{\"a\":\"é\"}\n", "trailing line feed after pass 1"},
      {"x /tmp/a\n", "x /tmp/a\n", "trailing line feed after pass 11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_log_text(c.input), c.expected) << c.why;
    testing::expect_matches_reference(c.input);
  }
}

TEST(RedactDriver, WordStartBefore) {
  EXPECT_EQ(word_start_before("ab cd", 4), 3u);
  EXPECT_EQ(word_start_before("abcd", 2), 0u);
  EXPECT_EQ(word_start_before("a\u3000bc", 5), 4u);
}

// Whole-pipeline cases worked out by hand; each names the passes that change it.
TEST(RedactLogText, WholePipeline) {
  const Case cases[] = {
      {"GET https://api.x.com/v1/chat/completions?key=abc Authorization: Bearer xyz",
       "GET https://api.x.com/v1/chat/completions?[withheld] Authorization: [REDACTED]",
       "5 header, 7 kept API path with query"},
      {"[2025-01-01 10:00:00][ERROR] open /home/alice/data/report.xlsx failed",
       "[2025-01-01 10:00:00][ERROR] open /home/[REDACTED]/[path withheld] failed",
       "11 home rule, 12 home name"},
      {"\x1b[31mERROR\x1b[0m password=hunter2 retry", "ERROR password=[REDACTED]",
       "2 colour, 6 assignment to the line end"},
      {"mail bob@example.com about s3://bucket/raw/2024/a.csv",
       "mail [REDACTED EMAIL] about s3://bucket/[path withheld]", "7 URL path, 12 e-mail"},
      {"upload s3://bucket/raw/a.csv done by bob", "upload s3://bucket/[path withheld]",
       "7 URL path, 9 words after the address go with it"},
      {"clone https://user:pa55@git.example.com/org/repo.git",
       "clone https://[REDACTED]@git.example.com/[path withheld]",
       "7 URL path, 12 URL credentials"},
      {"cfg {\"api_key\": \"sk-abcdefghijklmnopqrstuv\", \"model\": \"m\"}",
       "cfg {\"api_key\": \"[REDACTED]\", \"model\": \"m\"}", "6 JSON member"},
      {"saved ~/Documents/taxes 2024.pdf ok", "saved ~/[REDACTED]", "12 tilde path"},
      {"Cookie: sid=\"abc\"; Path=/", "Cookie: [REDACTED]", "5 cookie to the line end"},
      {"read c:\\users\\bob\\notes\\a.txt", "read c:\\users\\[REDACTED]\\notes\\a.txt",
       "12 lower-case Windows home"},
      {"see data/report.csv and https://h.x/docs",
       "see [path withheld] and https://h.x/[path withheld]", "7 URL path, 11 relative file"},
      {"plain words without anything", "plain words without anything", "no pass changes it"},
      {"\x1b[1mprogress\x1b[0m \x1b[2K50%", "progress [withheld: control sequence]",
       "2 colour, 4 control"},
      {"key block\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----",
       "key block\n[REDACTED PRIVATE KEY]", "12 key block"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_log_text(c.input), c.expected) << c.why;
    testing::expect_matches_reference(c.input);
  }
}

TEST(RedactLogText, NoPlantedSecretSurvives) {
  std::mt19937 rng(20261221);
  for (int round = 0; round < 40; ++round) {
    std::string text = testing::benign_text(static_cast<uint32_t>(round), 3);
    std::vector<std::string> secrets;
    for (int kind = 0; kind < testing::kPlantedKinds; ++kind) {
      testing::Planted p = testing::planted_line(rng, kind);
      text += p.text + "\n" + testing::benign_text(static_cast<uint32_t>(round * 31 + kind), 1);
      secrets.insert(secrets.end(), p.secrets.begin(), p.secrets.end());
    }
    std::string out = redact_log_text(text);
    for (const auto& s : secrets) {
      EXPECT_EQ(out.find(s), std::string::npos) << "secret " << s << " survived in:\n" << out;
    }
  }
}

std::string repeated(std::string_view unit, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

// One workspace for texts in turn, twice over: its buffers then hold longer texts, secrets and
// placeholders of the calls before, its path walk's sets the tokens, memo and output of long
// lines of other shapes, and each result must still be the reference's, also when the input is
// a view of the workspace's own last result. (Long lines stay a few KiB: the reference walks
// them in quadratic time.)
TEST(RedactLogText, WorkspaceCallsInTurnMatchTheReference) {
  std::mt19937 rng(20261227);
  std::string planted;
  for (int kind = 0; kind < testing::kPlantedKinds; ++kind) {
    planted += testing::planted_line(rng, kind).text + "\n";
  }
  const std::string texts[] = {
      repeated("a/b ", 4000),
      repeated("~/a ", 4000),
      "GET https://h.example.com/" + repeated("seg/", 4000) + " done",
      testing::adversarial_line(4000),
      repeated("a/b x y ", 4000) + "\n" + repeated("/mnt/\u00e9/a b.csv ", 300),
      testing::ordinary_log(64 << 10),
      planted,
      "",
      "plain words only",
      testing::benign_text(7, 400),
      "cfg {\"api_key\": \"sk-abcdefghijklmnopqrstuv\"} at /home/alice/data/a.csv",
      testing::ordinary_log(8 << 10) + planted,
      testing::adversarial_line(16 << 10),
      "token=abc\n",
  };
  RedactionWorkspace workspace;
  for (int round = 0; round < 2; ++round) {
    for (const auto& text : texts) {
      const std::string expected = reference::redact_log_text(text);
      std::string_view got = redact_log_text(text, workspace);
      ASSERT_EQ(got, expected) << "round " << round << ", text of " << text.size() << " bytes";
      EXPECT_EQ(redact_log_text(got, workspace), reference::redact_log_text(expected))
          << "its own result again, round " << round << ", text of " << text.size() << " bytes";
    }
  }
}

TEST(RedactLogText, TextWithoutSecretsComesBackUnchanged) {
  for (uint32_t seed = 0; seed < 50; ++seed) {
    std::string text = testing::benign_text(seed, 20);
    EXPECT_EQ(redact_log_text(text), text) << "seed " << seed;
  }
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Random mixtures of the characters the passes react to, ASCII and not, must come back as
// valid UTF-8 without a control sequence.
TEST(RedactLogText, RandomMixturesGiveValidTextWithoutControls) {
  const std::vector<std::string> pieces = {
      "/",      "\\",     ":",     "=",         "\"",   "'",       "{",          "}",
      "[",      "]",      "(",     ")",         "<",    ">",       " ",          "\t",
      "\n",     "\r",     "a",     "Z",         "~",    "@",       ".",          "%",
      "-",      "_",      "0",     "9",         "é",    "東",      "\u3000",     "\u2019",
      "\u2028", "\u0085", "＠",    "\x1b",      "[31m", "Bearer ", "password",   "C:",
      "Users",  "home",   "s3://", "https://h", "mnt",  "\\u00e9", "[REDACTED]", "[path withheld]"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (int k = 0; k < 80; ++k) text += pieces[pick(rng)];
    std::string out = redact_log_text(text);
    EXPECT_TRUE(is_valid_utf8(out)) << text;
    // No control sequence ever leaves: every line that held ESC or a C1 control was cut.
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(out.find("\xc2\x85"), std::string::npos) << text;
  }
}

// The whole adversarial line is one line whose first open assignment takes the rest of it: only
// the first unit survives, with its paths and its bearer token withheld.
TEST(RedactLogText, AdversarialLineIsRedactedCorrectly) {
  std::string text = testing::adversarial_line(256 * 1024);
  std::string out = redact_log_text(text);
  EXPECT_EQ(out, "/mnt/[path withheld] (open [unclosed <x Bearer [REDACTED] password={[REDACTED]}");
}

TEST(RedactLogText, ConcurrentCallsAgreeWithSequentialOnes) {
  std::vector<std::string> inputs;
  std::mt19937 rng(3);
  for (int k = 0; k < testing::kPlantedKinds; ++k)
    inputs.push_back(testing::planted_line(rng, k).text);
  std::vector<std::string> expected;
  for (const auto& in : inputs) expected.push_back(redact_log_text(in));
  std::vector<std::string> got(inputs.size() * 4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < inputs.size(); ++i)
        got[t * inputs.size() + i] = redact_log_text(inputs[i]);
    });
  }
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i % inputs.size()]);
}

TEST(VersionLabel, GoldenCases) {
  const Case cases[] = {
      {"0.2.31-4", "0.2.31d4", "build number"},
      {" 0.2.31-4 ", "0.2.31d4", "trimmed"},
      {"0.2.31", "0.2.31", "no hyphen"},
      {"0.2.31-beta.1", "0.2.31-beta.1", "not a number"},
      {"0.2-4", "0.2-4", "two pieces"},
      {"0.2.31-4-1", "0.2.31-4-1", "second hyphen"},
      {"0.2.31-", "0.2.31-", "empty build"},
      {"0.2.31-0", "0.2.31", "zero build"},
      {"0.2.31-007", "0.2.31d7", "leading zeros"},
      {"1.2.3-18446744073709551615", "1.2.3d18446744073709551615", "largest 64-bit value"},
      {"1.2.3-18446744073709551616", "1.2.3-18446744073709551616", "too large"},
      {"1..3-4", "1..3-4", "empty piece"},
  };
  for (const auto& c : cases) EXPECT_EQ(version_label(c.input), c.expected) << c.why;
}

}  // namespace
}  // namespace corvane::log_redaction
