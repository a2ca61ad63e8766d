/*
 * Tests atomic replacement and reading of files, with a new temporary directory for each test that
 * is removed afterwards. They pin down the content and mode after a replacement, an untouched
 * target after a failure, and how a missing file differs from other read errors.
 */
#include "corvane/common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace corvane::files {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/atomic-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(AtomicFileTest, ReplacesWholeAndKeepsMode) {
  const auto target = dir_ / "secret";
  ASSERT_TRUE(write_file_atomically(target, "first", 0600));
  ASSERT_TRUE(write_file_atomically(target, "second", 0600));
  EXPECT_EQ(read_file(target).value(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask strips the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".tmp"));
}

TEST_F(AtomicFileTest, FailureLeavesTargetAlone) {
  const auto target = dir_ / "kept";
  ASSERT_TRUE(write_file_atomically(target, "original"));
  // A directory in the temporary's place makes the create fail.
  std::filesystem::create_directory(dir_ / "kept.part");
  // The entry inside makes the directory non-empty, so a plain remove cannot clear it out of the
  // way.
  std::filesystem::create_directory(dir_ / "kept.part" / "x");
  auto r = write_file_atomically(target, "new", 0644, ".part");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("kept.part"), std::string::npos);
  EXPECT_EQ(read_file(target).value(), "original");
}

TEST_F(AtomicFileTest, ReadTellsMissingApart) {
  auto r = read_file(dir_ / "absent");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().missing);
  auto d = read_file(dir_);  // a directory: opens, then read fails with EISDIR
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().missing);
}

}  // namespace
}  // namespace corvane::files
