#include "config/text.h"

#include <gtest/gtest.h>

namespace rerudad::config {
namespace {

TEST(Text, TrimTakesAsciiAndUnicodeSpace) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f x \t", "x"},
      {"\xc2\xa0"
       "a b\xe2\x80\x83",
       "a b"},  // NO-BREAK SPACE, EM SPACE
      {"\xe3\x80\x80"
       "v\xc2\x85",
       "v"},                     // IDEOGRAPHIC SPACE, NEL
      {"\xc3\xa9", "\xc3\xa9"},  // é is not space
      {"\xe2\x80\x8b"
       "x",
       "\xe2\x80\x8b"
       "x"},  // ZERO WIDTH SPACE is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.want) << c.in;
}

TEST(Text, CommaListDropsEmptyItems) {
  EXPECT_EQ(commaList("a, ,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(commaList(" , ,"), std::vector<std::string>{});
  EXPECT_EQ(commaList(""), std::vector<std::string>{});
  EXPECT_EQ(commaList("x:1 , y"), (std::vector<std::string>{"x:1", "y"}));
}

}  // namespace
}  // namespace rerudad::config
