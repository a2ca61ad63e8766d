/*
 * Checks that TempDir gives each instance its own directory, round-trips file contents and removes
 * the directory at scope exit.
 */
#include "corvane/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvane::testing {
namespace {

TEST(TempDir, HoldsFilesUntilItGoes) {
  std::filesystem::path kept;
  {
    TempDir a("support-test"), b("support-test");
    // Copied to the outer scope so the path can still be tested after a is destroyed.
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(a.path().filename().string().starts_with("support-test-"));
    std::filesystem::create_directory(a / "sub");
    // The explicit length keeps the embedded NUL; without it the string would end at "x".
    EXPECT_EQ(a.write("sub/f.txt", std::string("x\0y", 3)), a / "sub" / "f.txt");
    EXPECT_EQ(a.read("sub/f.txt"), std::string("x\0y", 3));
    a.write("sub/f.txt", "z");
    EXPECT_EQ(a.read("sub/f.txt"), "z");
    EXPECT_EQ(a.read("missing"), "");
    EXPECT_THROW(a.write("no-such-folder/f", "x"), std::runtime_error);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace corvane::testing
