/*
 * Checks the hash functions against published vectors, the comparison at its edge cases, and the
 * random source for length and variation.
 */
#include "corvane/common/crypto.h"

#include <gtest/gtest.h>

#include "corvane/common/encoding.h"

namespace corvane::crypto {
namespace {

// RFC 4231 test case 2 and the FIPS 180-2 "abc" vector.
TEST(Crypto, KnownVectors) {
  EXPECT_EQ(encoding::hex_lower(digest_bytes(sha256("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(encoding::hex_lower(digest_bytes(hmac_sha256("Jefe", "what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  // The explicit lengths keep the byte after the NUL; a comparison that stopped at the NUL would
  // wrongly find these equal.
  EXPECT_FALSE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(Crypto, RandomBytesDiffer) {
  auto a = random_string(32);
  auto b = random_string(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two random 32-byte strings match with a chance of 1 in 2^256, so equality would mean a broken
  // source.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace corvane::crypto
