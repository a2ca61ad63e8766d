/*
 * Runs LocalFile against a real file in a fresh temporary directory for each test. The fixture
 * makes the directory and picks the path but creates no file, so a test has to call write before a
 * Get can succeed.
 */
#include "secrets/local_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace rerudad::secrets {
namespace {

namespace fs = std::filesystem;

class LocalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/secrets-local-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = (dir_ / "secrets.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Replaces the old content; the temporary stream closes at the end of the statement, so the next
  // Get sees the whole text.
  void write(const std::string& text) { std::ofstream(path_) << text; }

  fs::path dir_;
  std::string path_;
};

TEST_F(LocalFileTest, ReadsTheFileAgainOnEveryCall) {
  LocalFile source(path_);
  EXPECT_EQ(source.Kind(), "local-file (evaluation only)");
  write(R"({"team/db-password": "first", "other": "x"})");
  EXPECT_EQ(source.Get("team/db-password").value(), "first");
  write(R"({"team/db-password": "second"})");
  EXPECT_EQ(source.Get("team/db-password").value(), "second");
}

TEST_F(LocalFileTest, FailuresAndTheirTexts) {
  const std::string shape = path_ + " must be a JSON object of secret name to string value: ";
  struct Case {
    std::string content;  // empty: no file
    std::string name;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"", "a", "stat " + path_ + ": No such file or directory"},
      {R"(["a", "b"])", "a", shape + "the file holds a JSON array"},
      {R"({"a": 1})", "a", shape + "the value of a is a JSON number, not a string"},
      {"{not json", "a", shape},
      {R"({"a": "1"})", "b", "no secret named b in " + path_},
  };
  LocalFile source(path_);
  for (const auto& c : cases) {
    // Without this, the case with empty content would read what the previous case left behind.
    fs::remove(path_);
    if (!c.content.empty()) write(c.content);
    auto got = source.Get(c.name);
    ASSERT_FALSE(got) << c.content;
    // A prefix is enough: for "{not json" the rest is the JSON parser's own wording.
    EXPECT_TRUE(got.error().message.starts_with(c.prefix)) << got.error().message;
  }
}

TEST_F(LocalFileTest, NamesAreTakenUnchanged) {
  write(R"({"a--b": "dashes", "x/y": "slash", "my_secret": "u"})");
  LocalFile source(path_);
  for (const char* name : {"a--b", "x/y", "my_secret"}) EXPECT_TRUE(source.Get(name)) << name;
}

}  // namespace
}  // namespace rerudad::secrets
