#include "corvane/common/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "corvane/testing/temp_dir.h"

namespace corvane::files {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(PrivateDir, MakesEveryMissingPartOwnerOnlyAndLeavesExistingOnes) {
  testing::TempDir tmp("private-dir");
  ::chmod(tmp.path().c_str(), 0755);
  const auto leaf = tmp / "a" / "b" / "c";
  ASSERT_TRUE(make_private_dir(leaf));
  for (const auto& p : {tmp / "a", tmp / "a" / "b", leaf}) EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_EQ(mode_of(tmp.path()), 0755u);
  // Again, over what exists now: nothing changes and nothing fails.
  ::chmod((tmp / "a").c_str(), 0750);
  ASSERT_TRUE(make_private_dir(leaf));
  EXPECT_EQ(mode_of(tmp / "a"), 0750u);
}

TEST(PrivateDir, RelativePathsAreMadeBelowTheWorkingDirectory) {
  testing::TempDir tmp("private-dir");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  const auto made = make_private_dir("rel/dir");
  std::filesystem::current_path(old);
  ASSERT_TRUE(made);
  EXPECT_EQ(mode_of(tmp / "rel" / "dir"), 0700u);
}

TEST(PrivateDir, FailsNamingThePartItCouldNotMake) {
  testing::TempDir tmp("private-dir");
  std::ofstream(tmp / "file") << "x";
  const auto made = make_private_dir(tmp / "file" / "sub");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "mkdir " + (tmp / "file" / "sub").string() + ": Not a directory");
}

}  // namespace
}  // namespace corvane::files
