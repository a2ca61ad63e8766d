#include "corvane/common/error_kind.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ErrorKind, FoundThroughContextAndNotInsideWords) {
  const std::string_view kind = "protocol error";
  struct Case {
    std::string message;
    bool is;
  };
  const Case cases[] = {
      {"protocol error", true},
      {"protocol error: frame version 1", true},
      {"sign in: protocol error: malformed hello", true},
      {"a: b: protocol error", true},
      {"yamux protocol error", false},
      {"protocol errors", false},
      {"protocol error!", false},
      {"sign in: not a protocol error at all", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_is(Error(c.message), kind), c.is) << c.message;
  }
  EXPECT_FALSE(error_is(Error("x"), ""));
}

TEST(ErrorKind, MakeKindErrorAddsDetailOnlyWhenGiven) {
  EXPECT_EQ(make_kind_error("remote refused").message, "remote refused");
  const Error e = make_kind_error("remote refused", "not a reverse remote");
  EXPECT_EQ(e.message, "remote refused: not a reverse remote");
  EXPECT_TRUE(error_is(e.with_context("apply"), "remote refused"));
}

}  // namespace
}  // namespace corvane
