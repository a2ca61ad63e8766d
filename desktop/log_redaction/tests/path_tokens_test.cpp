#include "corvane/log_redaction/path_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_table.h"
#include "corvane/log_redaction/path_words.h"
#include "corvane/log_redaction/pattern.h"
#include "corvane/log_redaction/patterns.h"
#include "differential.h"
#include "reference/path_tokens.h"
#include "reference/path_words.h"

namespace corvane::log_redaction {
namespace {

using testing::Case;

std::string token_at(std::string_view text, size_t start_char, bool list) {
  CharList chars(text);
  TokenScan t = scan_token(chars, start_char, list);
  return std::string(
      text.substr(chars.offset(start_char), chars.offset(t.end) - chars.offset(start_char)));
}

// An ASCII text is kept as its bytes, any other as decoded characters; both forms must give the
// same characters, offsets and offset-to-index answers.
TEST(CharList, AsciiAndDecodedFormsAgree) {
  struct Row {
    std::string text;
    std::vector<char32_t> chars;
    std::vector<size_t> offsets;  // one per character, then the length
  };
  const Row rows[] = {
      {"", {}, {0}},
      {"a/b", {'a', '/', 'b'}, {0, 1, 2, 3}},
      {"a\xc3\xa9/\xe6\x9d\xb1", {'a', 0xE9, '/', 0x6771}, {0, 1, 3, 4, 7}},
      {"\x7f~", {0x7F, '~'}, {0, 1, 2}},
  };
  for (const auto& row : rows) {
    CharList chars(row.text);
    ASSERT_EQ(chars.size(), row.chars.size()) << row.text;
    for (size_t i = 0; i <= chars.size(); ++i) {
      if (i < chars.size()) EXPECT_EQ(chars[i], row.chars[i]) << row.text << " at " << i;
      EXPECT_EQ(chars.offset(i), row.offsets[i]) << row.text << " at " << i;
    }
    for (size_t off = 0; off <= row.text.size() + 1; ++off) {
      size_t want = 0;
      while (want < row.chars.size() && row.offsets[want] < off) ++want;
      EXPECT_EQ(chars.index_at(off), want) << row.text << " at byte " << off;
    }
  }
}

TEST(ScanToken, Boundaries) {
  struct Row {
    const char* text;
    bool list;
    const char* token;
  };
  const Row rows[] = {
      {R"(C:\new\tables\data.csv)", false, R"(C:\new\tables\data.csv)"},
      {R"(report.txt\nNext line)", false, "report.txt"},
      {R"(a\"b)", false, "a"},
      {R"(C:\\Users x)", false, R"(C:\\Users)"},
      {"/tmp/x(old", false, "/tmp/x(old"},
      {"/data/a) done", false, "/data/a"},
      {"/a/b,/c/d", true, "/a/b"},
      {"/a/b,/c/d", false, "/a/b,/c/d"},
      {"O'Brien/x y", false, "O'Brien/x"},
      {"/x/(a) b", false, "/x/(a)"},
  };
  for (const auto& r : rows) EXPECT_EQ(token_at(r.text, 0, r.list), r.token) << r.text;
}

// An ASCII line's token and bracket scans read its bytes, a group's a block at a time; the same
// line with a character outside ASCII beyond their reach is read as decoded characters. Both must
// give the reference's token and group from every start, whatever the group's length and
// wherever the character that ends, nests or closes it falls against a block's edge.
TEST(ScanToken, AsciiAndDecodedLinesAgreeWithTheReference) {
  const std::vector<std::string> marks = {
      ")",  "]",  ">", "(", "[",   "<",   "\"",  "/",      "\\",       "`", "\n", "\r",
      "\v", "\t", " ", "'", "[x]", "(y)", "<z>", "[x[y]]", "\xc2\xa0", ",", ";"};
  const std::string filler = "a1-:. ,_";
  // 70 blanks keep the decoded twin's last character out of every scan's reach.
  const std::string pad(70, ' ');
  for (char open : std::string("([<")) {
    const char close = open == '(' ? ')' : open == '[' ? ']' : '>';
    for (size_t n : {0, 1, 2, 13, 14, 15, 16, 17, 30, 31, 32, 33, 47, 48, 63, 64, 65, 66, 67}) {
      std::string body;
      for (size_t i = 0; i < n; ++i) body += filler[i % filler.size()];
      for (const auto& mark : marks) {
        const std::string line = "x" + std::string(1, open) + body + mark + "bc" + close + "d e";
        for (const std::string& text : {line + pad, line + pad + "\xc3\xa9"}) {
          const CharList chars(text);
          const reference::CharList want_chars(text);
          for (size_t i = 0; i < line.size(); ++i) {
            const std::string why = ::testing::PrintToString(text.substr(0, line.size())) +
                                    " from " + std::to_string(i);
            const auto group = bracket_group_length(chars, i);
            const auto want_group = reference::bracket_group_length(want_chars, i);
            ASSERT_EQ(group.length, want_group.length) << why;
            ASSERT_EQ(group.too_deep, want_group.too_deep) << why;
            for (bool list : {false, true}) {
              const TokenScan t = scan_token(chars, i, list);
              const reference::TokenScan want = reference::scan_token(want_chars, i, list);
              ASSERT_EQ(t.end, want.end) << why << " list " << list;
              ASSERT_EQ(t.took_bracket, want.took_bracket) << why << " list " << list;
              if (t.took_bracket) ASSERT_EQ(t.bracket_index, want.bracket_index) << why;
            }
          }
        }
      }
    }
  }
}

TEST(HomeNames, GoldenCases) {
  auto both = [](std::string_view t) {
    return withhold_home_names(withhold_home_names(t, HomeNameMode::kSeveralWords),
                               HomeNameMode::kOneWord);
  };
  const Case cases[] = {
      {"/Users/Jane Doe/Documents", "/Users/[REDACTED]/Documents", "several words"},
      {"/home/alice: permission denied", "/home/[REDACTED]: permission denied", "one word"},
      {"/home/alice started the job", "/home/[REDACTED]", "words to the line end"},
      {R"(C:\Users\O'Brien\AppData)", R"(C:\Users\[REDACTED]\AppData)", "apostrophe"},
      {R"(C:\\Users\\bob\\file)", R"(C:\\Users\\[REDACTED]\\file)", "JSON-escaped"},
      {R"(c:\users\bob\notes.txt)", R"(c:\users\[REDACTED]\notes.txt)", "lower-case Windows"},
      {R"(D:\USERS\bob\x)", R"(D:\USERS\[REDACTED]\x)", "upper-case Windows"},
      {"/home/[REDACTED]/x", "/home/[REDACTED]/x", "already redacted"},
      {"no home here", "no home here", "nothing to do"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(both(c.input), c.expected) << c.why;
    testing::expect_matches_reference(c.input);
  }
}

// Each match is scanned on a character list of its own line (and one character past its line
// feed), not of the whole text: names that run to a line's end, apostrophes just before a line
// feed or the text's end, several matches on one line and lines of other scripts must come out
// as the reference gives them, from every start position.
TEST(HomeNames, AgreeWithTheReferenceFromEveryStart) {
  const std::vector<std::string> shapes = {
      "/home/alice\n/home/bob/x",
      "/home/James'\nnext",
      "/home/James'\n",
      "/Users/Chris'\n\xc3\xa9",
      "/home/Jame's\n/home/o'neil x",
      "C:\\Users\\Ann Lee\\Docs /home/b c\n",
      "/home/al (x) y\n/Users/b",
      "/home/jos\xc3\xa9 da silva/\xe6\x9d\xb1\xe4\xba\xac\n/home/\xe6\x9d\xb1/x",
      "/home/a /home/b /home/c\xc2\xa0d\n",
      "/home/[REDACTED]/x /home/z",
      "x\n\n/home/q\r\n",
  };
  for (const auto& shape : shapes) {
    const std::string text = shape + " " + shape;
    for (size_t pos = 0; pos < text.size(); ++pos) {
      if ((static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) continue;
      const std::string_view in = std::string_view(text).substr(pos);
      for (HomeNameMode mode : {HomeNameMode::kSeveralWords, HomeNameMode::kOneWord}) {
        ASSERT_EQ(withhold_home_names(in, mode),
                  reference::withhold_home_names(in, mode == HomeNameMode::kOneWord
                                                         ? reference::HomeNameMode::kOneWord
                                                         : reference::HomeNameMode::kSeveralWords))
            << ::testing::PrintToString(std::string(in));
      }
    }
  }
}

// The home-path search without the engine must give the engine's matches from every start
// position: each form, its case and fold variants, backslash counts, near misses and glued or
// repeated matches.
TEST(HomePathSearch, AgreesWithTheEngine) {
  const std::vector<std::string> shapes = {"/Users/",
                                           "/home/",
                                           "/users/",
                                           "/HOME/",
                                           "/Users",
                                           "/home",
                                           "C:\\Users\\",
                                           "c:\\\\users\\\\x",
                                           "C:\\\\\\Users\\",
                                           "C:\\uSeRs\\\\\\",
                                           "C:\\U\xC5\xBF"
                                           "er\xC5\xBF\\",
                                           "C:\\Users",
                                           "C:Users\\",
                                           "1:\\Users\\",
                                           "\xC3\xA9:\\Users\\",
                                           "::\\Users\\",
                                           "C:\\Userss\\",
                                           "/Users//home/",
                                           "a/Users/b",
                                           "C:/Users/x",
                                           "/home/Users/",
                                           "x:\\Users\\/home/",
                                           "/hom/home/",
                                           "C::\\Users\\",
                                           "\xC5\xBF:\\Users\\"};
  const std::vector<std::pair<std::string, std::string>> contexts = {
      {"", ""}, {"at ", " now"}, {"a", "b"}, {"/", ":"}, {"\xc3\xa9", "\xc2\xa0"}};
  const Pattern& home = redaction_pattern(kHomePath);
  for (const auto& shape : shapes) {
    for (const auto& [before, after] : contexts) {
      const std::string text = before + shape + after + " " + shape + shape;
      for (size_t pos = 0; pos <= text.size(); ++pos) {
        Match want, got;
        bool expected = home.find(text, pos, &want);
        ASSERT_EQ(next_home_path(text, pos, &got), expected)
            << ::testing::PrintToString(text) << " from " << pos;
        if (!expected) break;
        ASSERT_EQ(got.start, want.start) << ::testing::PrintToString(text) << " from " << pos;
        ASSERT_EQ(got.end, want.end) << ::testing::PrintToString(text) << " from " << pos;
      }
    }
  }
}

TEST(TildePaths, GoldenCases) {
  const Case cases[] = {
      {"saved to ~/notes/list.txt", "saved to ~/[REDACTED]", "tilde path"},
      {"cd ~/\n", "cd ~/\n", "nothing after ~/"},
      {"(~/a, ~/b)", "(~/[REDACTED], ~/[REDACTED])", "list"},
      {"at ~/My Documents/a b", "at ~/[REDACTED]", "words after blanks"},
      {"x~/a", "x~/a", "no boundary before ~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withhold_tilde_paths(c.input), c.expected) << c.why;
    testing::expect_matches_reference(c.input);
  }
}

// After a replacement the search resumes just before its end instead of walking the matches it
// covered; chains of tilde paths, matches glued to a replaced path, after wide spaces, quotes
// and line starts must come out as the reference gives them, from every start position.
TEST(TildePaths, AgreeWithTheReferenceFromEveryStart) {
  const std::vector<std::string> shapes = {
      "~/a ~/b ~/c",
      "~/a\n~/b",
      "x ~/a b ~/c,~/d",
      "~/a\xe3\x80\x80~/b\xe3\x80\x80~/c",
      "~/a\xc2\xa0~/b (~/c) '~/d' \"~/e\"",
      "=~/a [~/b] ~/~/ ~/",
      "~/a.txt ~/b.txt",
      "~/x\\n~/y",
  };
  for (const auto& shape : shapes) {
    const std::string text = shape + " " + shape + "\n" + shape;
    for (size_t pos = 0; pos < text.size(); ++pos) {
      if ((static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) continue;
      const std::string_view in = std::string_view(text).substr(pos);
      ASSERT_EQ(withhold_tilde_paths(in), reference::withhold_tilde_paths(in))
          << ::testing::PrintToString(std::string(in));
    }
  }
}

TEST(WordApostrophe, Forms) {
  CharList a("O'Brien");
  EXPECT_TRUE(is_word_apostrophe(a, 1, false));
  CharList b("the users' files");
  EXPECT_TRUE(is_word_apostrophe(b, 9, false));
  CharList c("users'\nx");
  EXPECT_FALSE(is_word_apostrophe(c, 5, false));
  EXPECT_TRUE(is_word_apostrophe(c, 5, true));
  CharList d("'quoted'");
  EXPECT_FALSE(is_word_apostrophe(d, 0, false));
}

}  // namespace
}  // namespace corvane::log_redaction
