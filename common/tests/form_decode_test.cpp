#include "corvane/common/form_decode.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(FormDecode, PlusPercentAndStrayPercent) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a+b", "a b"},   {"https%3A%2F%2Fx.example", "https://x.example"},
      {"100%", "100%"}, {"%4", "%4"},
      {"%zz", "%zz"},   {"%41%42", "AB"},
      {"%2b", "+"},     {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(form_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvane
