/*
 * Checks the line grammar, the refusals with their line numbers, the length limit, and loading
 * from a real temporary directory. The parser tests hand text straight to ParseFile; only the
 * loading test touches the disk, and it removes its directory at the end.
 */
#include "config/env_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace rerudad::config {
namespace {

// One text holds the accepted forms together, so the map comparison also proves that comments and
// blank lines leave no entry behind. It ends without a line feed, which makes "EMPTY=" the check
// for an unfinished last line.
TEST(ParseFile, LineForms) {
  const std::string text =
      "# Corvane Rerudad configuration\r\n"
      "\n"
      "   # indented comment\n"
      "export RERUDAD_SLOT = '7'\n"
      "CORVANE_ENDPOINT=https://h.example/#frag # not a comment\n"
      "A=\"quoted value\"\r\n"
      "B='mixed\"\n"
      "C=\"\n"
      "D=''\n"
      "E= spaced = value \n"
      "lower=case\n"
      "A=replaced\n"
      "F=\"  inner  \"\n"
      "exportG=1\n"
      "EMPTY=";
  const auto v = ParseFile(text, "/etc/rerudad.env");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  // Quotes go only as a matching pair: B opens with one kind and ends with the other, and C is a
  // single quote, so both keep theirs. F keeps its inner blanks, and A shows the later line
  // winning.
  const FileValues want = {{"RERUDAD_SLOT", "7"},
                           {"CORVANE_ENDPOINT", "https://h.example/#frag # not a comment"},
                           {"A", "replaced"},
                           {"B", "'mixed\""},
                           {"C", "\""},
                           {"D", ""},
                           {"E", "spaced = value"},
                           {"lower", "case"},
                           {"F", "  inner  "},
                           {"exportG", "1"},
                           {"EMPTY", ""}};
  EXPECT_EQ(*v, want);
}

TEST(ParseFile, RefusedLinesNameTheirNumber) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"A=1\nKEY WITH SPACE=1\n", "f.env line 2: expected KEY=VALUE"},
      {"# c\n\n=value\n", "f.env line 3: expected KEY=VALUE"},
      {"no equals sign", "f.env line 1: expected KEY=VALUE"},
      {"A\tB=1", "f.env line 1: expected KEY=VALUE"},
      {"export =1", "f.env line 1: expected KEY=VALUE"},
      {"A=1\r\n\r\nexport\n", "f.env line 3: expected KEY=VALUE"},
  };
  for (const auto& c : cases) {
    const auto v = ParseFile(c.text, "f.env");
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message, c.want);
  }
}

TEST(ParseFile, LineLengthLimitOfTheReader) {
  // "A=" takes 2 bytes, so 65533 more make a line of exactly 65535; the line feed is not counted.
  const std::string fits = "A=" + std::string(65535 - 2, 'x') + "\n";
  EXPECT_TRUE(ParseFile(fits, "f").has_value());
  // One byte more than fits, placed on the second line so that the reported number is tested as
  // well.
  const std::string too_long = "B=1\nA=" + std::string(65536 - 2, 'x') + "\n";
  const auto v = ParseFile(too_long, "f");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "config file: f line 2: longer than 65535 bytes");
}

TEST(LoadFile, MissingAndUnreadableFiles) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("rerudad-env-" + std::to_string(::getpid()));
  // The process id in the name keeps test runs at the same time apart.
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "rerudad.env").string();
  { std::ofstream(path) << "RERUDAD_SLOT=4\n"; }
  const auto ok = LoadFile(path, ReadWholeFile);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->at("RERUDAD_SLOT"), "4");

  // stat fails here, so the reader is not called and the text names stat rather than open.
  const auto missing = LoadFile((dir / "nope.env").string(), ReadWholeFile);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "config file: stat " + (dir / "nope.env").string() + ": no such file or directory");

  // A directory exists but cannot be read as a file.
  const auto is_dir = LoadFile(dir.string(), ReadWholeFile);
  // stat and the read-only open both succeed on a directory; the first read is what fails, hence
  // "read" in the text.
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error().message, "config file: read " + dir.string() + ": is a directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rerudad::config
