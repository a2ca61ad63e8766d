#include "corvane/log_redaction/path_withhold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_table.h"
#include "corvane/log_redaction/lines.h"
#include "differential.h"
#include "reference/path_withhold.h"

namespace corvane::log_redaction {
namespace {

using testing::Case;

TEST(WithholdPath, GoldenCases) {
  const Case cases[] = {
      {"no slashes here", "no slashes here", "nothing to do"},
      {"see s3://bucket/raw/a.csv", "see s3://bucket/raw/a.csv", "URLs are not this step's"},
      {"saved /Users/bob/Documents/report.pdf", "saved /Users/bob/[path withheld]", "home"},
      {"see data/report.csv", "see [path withheld]", "relative file"},
      {"/tmp/build/output.txt written", "/tmp/build/output.txt written", "absolute, no root"},
      {"mounted /mnt/data/customers.parquet.", "mounted /mnt/[path withheld].", "full stop stays"},
      {"2024/05/01 started", "2024/05/01 started", "date"},
      {"attempt 2/5; retrying", "attempt 2/5; retrying", "retry fraction"},
      {"step 2/5; retrying", "step 2/5; retrying", "no data root"},
      {"uploaded /Volumes/main/My Files/Q3 plan.xlsx to s3",
       "uploaded /Volumes/[path withheld] to s3", "path across blanks"},
      {"opened (/mnt/share/Q3 Plan) today", "opened (/mnt/[path withheld]) today", "bracketed"},
      {"copied /mnt/share/Q3 Report final", "copied /mnt/[path withheld]", "capitalised words"},
      {"copied /mnt/share/Q3 Report final size=10", "copied /mnt/[path withheld] size=10",
       "field ends the name"},
      {"/mnt/raw/input, Permission denied", "/mnt/[path withheld], Permission denied",
       "error text after the comma"},
      {"/mnt/raw/input, retries=3", "/mnt/[path withheld], retries=3", "field after the comma"},
      {"failed on /mnt/raw/input, retrying later", "failed on /mnt/[path withheld]",
       "lower-case word continues"},
      {"/mnt/raw/input: No such file or directory (os error 2)",
       "/mnt/[path withheld]: No such file or directory (os error 2)", "os error"},
      {"<workspace>/notes/tasks.txt", "<workspace>/[path withheld]", "placeholder prefix"},
      {"<tmp>/*.log", "<tmp>/*.log", "glob after a placeholder"},
      {R"(  File "/Users/bob/project/app.py", line 12, in main)",
       R"(  File "/Users/bob/project/app.py", line 12, in main)", "frame under a home only"},
      {R"(  File "/srv/app/bot_storage/documents/x.py", line 3, in <module>)",
       R"(  File "/srv/app/bot_storage/documents/[path withheld]", line 3, in <module>)",
       "frame under bot_storage"},
      {R"(  File "lib/app.py", line 3)", R"(  File "[path withheld]", line 3)", "relative frame"},
      {"/mnt/share/x.csv\r", "/mnt/[path withheld]\r", "carriage return stays"},
      {"key=/mnt/data/x.csv", "key=/mnt/[path withheld]", "path after ="},
      {"saved /mnt/data/report(v2 final.csv now", "saved /mnt/[path withheld] now",
       "an unclosed bracket carries the path across blanks"},
      {"see notes/Bob's 'final' plan.pdf today", "see [path withheld] today",
       "second chance over quotes to a known extension"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withhold_path(c.input), c.expected) << c.why;
    testing::expect_matches_reference(c.input);
  }
}

TEST(WithholdPath, FrameLineWithOtherTailIsOrdinary) {
  // Anything after the frame's function name makes it an ordinary line, whose tokens are judged
  // one by one.
  EXPECT_EQ(withhold_path(R"(  File "lib/app.py", line 3, in main extra data/x.csv)"),
            R"(  File "[path withheld]", line 3, in main extra [path withheld])");
}

// The whole-text form looks only at the lines that hold a separator; it must give what the
// line-by-line form gives, also where the first or last line holds one, a line is empty, a line
// feed ends the text or none does, and a separator is the line's first or last byte.
TEST(WithholdPaths, AgreesWithLineByLine) {
  const std::vector<std::string> lines = {"",
                                          "no separators at all",
                                          "see data/report.csv",
                                          "saved /Users/bob/Documents/report.pdf",
                                          "/",
                                          "\\",
                                          "ends with a slash /",
                                          "C:\\Users\\bob\\a.txt kept?",
                                          "/tmp/build/output.txt written",
                                          "attempt 2/5; retrying",
                                          "crlf data/x.csv\r",
                                          "\xE2\x80\xA6 data/\xC3\xA9t\xC3\xA9.csv"};
  // Every pair and triple of lines, joined with and without a final line feed.
  for (const auto& a : lines) {
    for (const auto& b : lines) {
      for (const auto& c : {std::string(), std::string("plain"), std::string("x/y.txt")}) {
        for (const char* end : {"", "\n"}) {
          std::string text = a + "\n" + b + (c.empty() ? "" : "\n" + c) + end;
          EXPECT_EQ(withhold_paths(text).value_or(text), per_line(text, withhold_path)) << text;
        }
      }
    }
    EXPECT_EQ(withhold_paths(a).value_or(a), withhold_path(a)) << a;
  }
}

TEST(WithholdPaths, TellsWhetherALineChanged) {
  std::string kept;
  for (int i = 0; i < 50; ++i) kept += "/tmp/build/output.txt written\nplain line\n";
  EXPECT_FALSE(withhold_paths(kept).has_value());
  // One changed line at the very end, after many kept ones.
  auto changed = withhold_paths(kept + "see data/report.csv");
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, kept + "see [path withheld]");
}

std::string repeated(std::string_view unit, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

// One scratch over texts in turn, in both orders: each line's walk starts in the sets the line
// before left (its tokens, their memo, the rule tables, the character list, the output), so
// lines of other shapes follow one another at the same token and separator indexes; every
// result must still be what a fresh walk of each line gives.
TEST(WithholdPaths, ScratchKeptFromTextToTextKeepsNoStaleState) {
  const std::string long_dirs = repeated("d/", 400);  // past the long-path length
  const std::vector<std::string> texts = {
      // Extension walks whose outcomes the memo keeps, then lines whose walks end otherwise.
      repeated("a/b x y ", 2000),
      repeated("a/b c.txt ", 2000),
      repeated("a/b x, ", 2000),
      // Long paths asked of the line's rules: a library marker, then none at its place; a
      // placeholder, then a path across its place.
      "see x/site-packages/mnt/" + long_dirs + "f.csv\nsee x/other-package/mnt/" + long_dirs +
          "f.csv",
      "see x/mnt/" + long_dirs + "f.csv [path withheld]\nsee x/mnt/" + long_dirs +
          "fabcdefghijklmnopqrstuvwxyz.csv",
      "(x/other-package/" + long_dirs + "f g h",
      "open /mnt/" + long_dirs + "f.csv and /tmp/" + long_dirs + "g.csv",
      // Non-ASCII lines (a character list of their own) between ASCII ones.
      repeated("\u00e9/\u00fc x.csv ", 500) + "\nsee data/report.csv",
      repeated("data/r.csv ", 300),
      R"(  File "/srv/app/bot_storage/documents/x.py", line 3, in <module>)",
      "short a/b.txt\n\nno separator\nlast /mnt/x/y",
  };
  auto expected_of = [](const std::string& text) {
    return per_line(text, [](std::string_view line) { return reference::withhold_path(line); });
  };
  PathWalkScratch scratch;
  for (int order = 0; order < 2; ++order) {
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string& text = texts[order == 0 ? i : texts.size() - 1 - i];
      EXPECT_EQ(withhold_paths(text, nullptr, &scratch).value_or(text), expected_of(text))
          << "order " << order << ", text " << ::testing::PrintToString(text.substr(0, 60));
    }
  }
}

}  // namespace
}  // namespace corvane::log_redaction
