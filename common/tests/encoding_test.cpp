#include "corvane/common/encoding.h"

#include <gtest/gtest.h>

namespace corvane::encoding {
namespace {

struct B64Case {
  std::string bytes, std_padded, url_unpadded;
};

TEST(Encoding, Base64RoundTrips) {
  // RFC 4648 section 10, plus bytes that differ between the two alphabets.
  const B64Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.std_padded);
    EXPECT_EQ(base64url_encode(c.bytes), c.url_unpadded);
    EXPECT_EQ(base64_decode(c.std_padded), c.bytes);
    EXPECT_EQ(base64url_decode(c.url_unpadded), c.bytes);
  }
}

TEST(Encoding, Base64RejectsBadInput) {
  for (const char* bad : {"Z", "Zm9v!", "Zh", "-_-_" /* url chars in std */}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  EXPECT_FALSE(base64url_decode("+/+/").has_value());
}

TEST(Encoding, IsLowerHexWantsTheExactSize) {
  struct Case {
    std::string text;
    std::size_t size;
    bool hex;
  } cases[] = {
      {"0123456789abcdef", 16, true},
      {"0123456789abcdef", 15, false},
      {"0123456789ABCDEF", 16, false},
      {"0123456789abcdeg", 16, false},
      {"", 0, false},
      {"00", 0, false},
      {"0 ", 2, false},
      {"/:`g", 4, false},  // the neighbours of 0-9 and a-f
  };
  for (const auto& c : cases) EXPECT_EQ(is_lower_hex(c.text, c.size), c.hex) << c.text;
}

TEST(Encoding, Hex) {
  EXPECT_EQ(hex_lower(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(hex_decode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(hex_decode("0").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

TEST(Encoding, Base64UrlText) {
  EXPECT_TRUE(is_base64url_text("abcXYZ019-_"));
  for (const char* bad : {"", "a b", "a\r\nb", "a=", "a+b", "a/b"}) {
    EXPECT_FALSE(is_base64url_text(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::encoding
