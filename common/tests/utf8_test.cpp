#include "corvane/common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::utf8 {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},       // U+20AC
      {"\xf0\x9f\x98\x80", true},   // U+1F600
      {"\xc3", false},              // truncated
      {"\x80", false},              // lone continuation
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"ok\xff", false},
      {std::string("nul\0inside", 10), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid(c.text), c.valid) << c.text;
}

TEST(Utf8, DecodeAtGivesCodePointAndLength) {
  const std::string text = "a\xc3\xa9\xe2\x80\x83";
  auto a = decode_at(text, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code_point, U'a');
  auto e = decode_at(text, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code_point, U'\u00e9');
  EXPECT_EQ(e->length, 2u);
  auto em = decode_at(text, 3);
  ASSERT_TRUE(em);
  EXPECT_EQ(em->code_point, U'\u2003');
  EXPECT_TRUE(is_white_space(em->code_point));
  EXPECT_FALSE(decode_at(text, 2));  // in the middle of a sequence
  EXPECT_FALSE(decode_at(text, text.size()));
}

TEST(Utf8, WhiteSpaceProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u2000',
                     U'\u200a', U'\u3000'})
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'\0', U'\u200b', U'\u180e', U'\ufeff'})
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
}

TEST(Utf8, AppendWritesEachLengthAndDecodesBack) {
  const struct {
    char32_t c;
    std::string bytes;
  } cases[] = {
      {U'a', "a"},
      {U'\u00e9', "\xc3\xa9"},
      {U'\u20ac', "\xe2\x82\xac"},
      {U'\U0001F600', "\xf0\x9f\x98\x80"},
      {U'\U0010FFFF', "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append(out, c.c);
    EXPECT_EQ(out, "x" + c.bytes) << static_cast<unsigned>(c.c);
    const auto back = decode_at(out, 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->code_point, c.c);
    EXPECT_EQ(back->length, c.bytes.size());
  }
}

}  // namespace
}  // namespace corvane::utf8

TEST(Utf8, TrimWhiteSpaceRemovesUnicodeBlanksAtBothEnds) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"  Ada ", "Ada"},
      {"\xe3\x80\x80"
       "Ada\xc2\xa0\t",
       "Ada"},  // ideographic space, no-break space
      {" a b ", "a b"},
      {" \n ", ""},
      {"", ""},
      {"\xff ", "\xff"},  // an invalid byte is kept
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::utf8::trim_white_space(c.in), c.out) << c.in;
}
