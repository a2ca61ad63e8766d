#include "corvane/log_redaction/line_breaks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/log_redaction/patterns.h"
#include "corvane/log_redaction/replace.h"

namespace corvane::log_redaction {
namespace {

std::string by_engine(const std::string& text) {
  return replace_all_with(break_pattern(), text, " ");
}

// The block scan must find what the engine finds, wherever a break or a near miss stands
// relative to the 16-byte blocks and the text's end, amid ASCII and multi-byte fillers.
TEST(LineBreaks, AgreeWithTheEngineAtEveryOffset) {
  const std::vector<std::string> pieces = {
      "\x0B", "\x0C", "\x1C", "\x1D", "\x1E", "\x1F", "\xE2\x80\xA8", "\xE2\x80\xA9",
      // Near misses: neighbours of the breaks, a cut-off sequence, other separators.
      "\x1B", "\x1A", "\x0A", "\x0D", "\x09", "\xC2\x85", "\xE2\x80\xA7", "\xE2\x80\xAA",
      "\xE2\x80", "\xE2", "\xE2\x81\xA8", "\xE3\x80\xA8",
      // A break after a stray lead byte, and two breaks in a row.
      "\xE2\xE2\x80\xA8", "\xF0\xE2\x80\xA9", "\xE2\x80\xE2\x80\xA9", "\x0B\xE2\x80\xA8\x1F"};
  const std::vector<std::string> fillers = {"a", "\xC3\xA9", "\xE2\x80\xA6"};
  for (const auto& piece : pieces) {
    for (const auto& filler : fillers) {
      for (size_t at = 0; at < 40; ++at) {
        for (size_t after : {size_t{0}, size_t{1}, size_t{2}, size_t{20}}) {
          std::string text;
          while (text.size() < at) text += filler;
          text += piece;
          for (size_t k = 0; k < after; ++k) text += filler;
          std::string expected = by_engine(text);
          EXPECT_EQ(replace_line_breaks(text), expected)
              << "piece at " << at << ", " << after << " fillers after";
          // The same piece twice, so that a second break follows a rewritten one.
          std::string twice = text + text;
          EXPECT_EQ(replace_line_breaks(twice), by_engine(twice)) << "twice, at " << at;
        }
      }
    }
  }
}

TEST(LineBreaks, DenseAndEmptyTexts) {
  const std::vector<std::string> texts = {"", "\x0B", "\xE2\x80\xA8", std::string(100, '\x0C'), [] {
                                            std::string s;
                                            for (int i = 0; i < 50; ++i) s += "\xE2\x80\xA9x\x1E";
                                            return s;
                                          }()};
  for (const auto& t : texts) EXPECT_EQ(replace_line_breaks(t), by_engine(t)) << t.size();
}

TEST(LineBreaks, TextWithoutBreaksComesBackUncopied) {
  std::string text(1000, 'x');
  text += "\xE2\x80\xA6 \r\n\t";
  const char* before = text.data();
  std::string out = replace_line_breaks(std::move(text));
  EXPECT_EQ(out.data(), before);
  EXPECT_EQ(out, std::string(1000, 'x') + "\xE2\x80\xA6 \r\n\t");
}

}  // namespace
}  // namespace corvane::log_redaction
