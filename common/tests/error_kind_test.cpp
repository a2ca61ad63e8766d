#include "corvane/common/error_kind.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ErrorKind, KindIsKeptThroughContextAndNeverReadFromTheText) {
  const std::string_view kind = "protocol error";
  struct Case {
    const char* name;
    Error error;
    bool is;
  };
  const Case cases[] = {
      {"made of the kind", make_kind_error(kind), true},
      {"with detail", make_kind_error(kind, "frame version 1"), true},
      {"behind contexts", make_kind_error(kind, "x").with_context("a").with_context("b"), true},
      {"message replaced", make_kind_error(kind).with_message("other words"), true},
      // Texts that spell the kind, as a peer's refusal code could, are not of it.
      {"text alone", Error("protocol error"), false},
      {"text behind context", Error("sign in: protocol error: malformed hello"), false},
      {"peer code", Error("sign-in refused: weird: protocol error"), false},
      {"another kind", make_kind_error("yamux protocol error"), false},
      {"no kind", Error(""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_is(c.error, kind), c.is) << c.name;
  }
  EXPECT_FALSE(error_is(Error("x"), ""));
  EXPECT_FALSE(error_is(make_kind_error("protocol error"), ""));
}

TEST(ErrorKind, MakeKindErrorAddsDetailOnlyWhenGiven) {
  EXPECT_EQ(make_kind_error("remote refused").message, "remote refused");
  const Error e = make_kind_error("remote refused", "not a reverse remote");
  EXPECT_EQ(e.message, "remote refused: not a reverse remote");
  EXPECT_EQ(e.with_context("apply").message, "apply: remote refused: not a reverse remote");
  EXPECT_TRUE(error_is(e.with_context("apply"), "remote refused"));
}

}  // namespace
}  // namespace corvane
