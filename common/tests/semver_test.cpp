#include "corvane/common/semver.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(SemVer, ParsesTheShellVersion) {
  auto v = SemVer::parse("2.0.1-7");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->major, 2u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 1u);
  EXPECT_EQ(v->pre_release(), "7");
  EXPECT_EQ(v->to_string(), "2.0.1-7");
}

TEST(SemVer, RefusesMalformed) {
  for (const char* bad : {"", "2", "2.0", "2.0.1.4", "02.0.1", "2.0.1-", "2.0.1-07", "2.0.1-a..b",
                          "2.0.x", "v2.0.1", "2.0.1+", "2.0.1-a b"}) {
    EXPECT_FALSE(SemVer::parse(bad).has_value()) << bad;
  }
}

TEST(SemVer, PrecedenceOrder) {
  // Each version is lower than the next one.
  const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",        "1.1.0",         "2.0.1-7",          "2.0.1-10",
                           "2.0.1",        "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = SemVer::parse(ordered[i]);
    auto b = SemVer::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i];
    EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
  }
  EXPECT_EQ(*SemVer::parse("1.0.0+build.5"), *SemVer::parse("1.0.0+other"));
}

}  // namespace
}  // namespace corvane
