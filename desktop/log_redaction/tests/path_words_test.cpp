/*
 * Checks the small word tests that decide how far a file name runs through a line: whether a word
 * ends in an extension, whether the next word opens a new item or carries the name on, and where a
 * bracket group closes. Each function is called directly on literals, with no state between calls.
 */
#include "corvane/log_redaction/path_words.h"

#include <gtest/gtest.h>

namespace corvane::log_redaction {
namespace {

TEST(PathWords, FileExtensions) {
  // kept is the length left once closing punctuation is dropped: "report.pdf," keeps 10 of its 11
  // characters. A word without an extension keeps its full length. known is narrower than ext, as
  // photo.raw shows.
  struct Row {
    const char* word;
    bool ext;
    size_t kept;
    bool known;
  };
  const Row rows[] = {
      {"report.pdf,", true, 10, true},
      {"archive.7z", true, 10, true},
      {".bashrc", false, 7, false},
      {"a.b/c", false, 5, false},
      {"file.toolongextension12", false, 23, false},
      {"Plan.XLSX", true, 9, true},
      {"photo.raw", true, 9, false},
      {"x.json}", true, 6, true},
      {"v1.2", false, 4, false},
  };
  for (const auto& r : rows) {
    ExtensionTest t = has_file_extension(r.word);
    EXPECT_EQ(t.yes, r.ext) << r.word;
    EXPECT_EQ(t.kept_length, r.kept) << r.word;
    EXPECT_EQ(has_known_extension(r.word), r.known) << r.word;
  }
}

TEST(PathWords, NewItemsAndGaps) {
  EXPECT_TRUE(starts_new_item("key=value"));
  EXPECT_TRUE(starts_new_item("s3://x"));
  EXPECT_TRUE(starts_new_item("/tmp"));
  EXPECT_FALSE(starts_new_item(""));
  EXPECT_FALSE(starts_new_item("word"));
  // Three mixed blanks pass as a gap, but four spaces, no blank at all or a carriage return do
  // not.
  EXPECT_TRUE(is_short_blank_gap(" \t\u00a0"));
  EXPECT_FALSE(is_short_blank_gap("    "));
  EXPECT_FALSE(is_short_blank_gap(""));
  EXPECT_FALSE(is_short_blank_gap("\r"));
}

TEST(PathWords, ContinuesWithName) {
  struct Row {
    const char* line;
    bool allow_lower;
    bool yes;
  };
  const Row rows[] = {
      {" Report", false, true}, {" report", false, false},  {" report", true, true},
      {" 3rd", false, true},    {"'s", false, true},        {" & Co", false, true},
      {" &Co", false, false},   {"    Four", false, false}, {" É", false, true},
      {"", true, false},        {" =x", true, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(continues_with_name(r.line, 0, r.allow_lower), r.yes) << "'" << r.line << "'";
  }
}

TEST(PathWords, BracketGroups) {
  EXPECT_EQ(bracket_group_length(CharList("(a)"), 0).length, 3u);
  EXPECT_EQ(bracket_group_length(CharList("()"), 0).length, 0u);
  EXPECT_EQ(bracket_group_length(CharList("(a/b)"), 0).length, 0u);
  EXPECT_EQ(bracket_group_length(CharList("(a[b]c)"), 0).length, 7u);
  // Length 0 also stands for an empty, unclosed or slash-holding group, so too_deep is what tells
  // this case apart.
  BracketGroup deep = bracket_group_length(CharList("(a[b<c>])"), 0);
  EXPECT_EQ(deep.length, 0u);
  EXPECT_TRUE(deep.too_deep);
  EXPECT_EQ(bracket_group_length(CharList("(never closed"), 0).length, 0u);
}

}  // namespace
}  // namespace corvane::log_redaction
