/*
 * Pins down the request MAC and the answer's proof with fixed vectors, then changes one input at a
 * time to show that the tag follows. The later tests cover the challenge both tags are computed
 * over: which forms are accepted, and how long a used one is remembered.
 */
#include "control/mac.h"

#include <gtest/gtest.h>

#include "control/challenges.h"

namespace rerudad::control {
namespace {

const std::string kKey(32, 'k');
// 32 digits, the shortest length the form test below accepts, with lower-case letters so that an
// upper-case twin can be compared.
constexpr char kChallenge[] = "00112233445566778899aabbccddeeff";

// Vectors computed apart from this code (Python's hmac over the same items).
TEST(MacTest, MatchesIndependentVectors) {
  EXPECT_EQ(RequestMAC(kKey, kChallenge, "post", "/policy?x=%2F", R"({"remotes":[]})"),
            "v1=d73b2ee83868a01540f90fa97c057dfce74cb4f8052d664339b9f8f81168c79e");
  EXPECT_EQ(
      Proof(kKey, kChallenge, "POST", "/policy?x=%2F", 200, R"({"remotes":[]})", R"({"ok":true})"),
      "v1=7ab8d510a9a863b5e192af9643792d492a6f11212b3307cbf361df1a8e8cde11");
}

TEST(MacTest, EveryItemBindsTheTag) {
  // The reference answer; each comparison with it below changes a single input.
  const std::string base = Proof(kKey, kChallenge, "GET", "/health", 200, "", "{}");
  EXPECT_NE(base, Proof(kKey, kChallenge, "GET", "/health", 401, "", "{}"));
  EXPECT_NE(base, Proof(kKey, kChallenge, "GET", "/health", 200, "x", "{}"));
  EXPECT_NE(base, Proof(kKey, kChallenge, "GET", "/health", 200, "", "{ }"));
  // A bare `?` routes to the same path, yet the tag differs: the target counts as written.
  EXPECT_NE(base, Proof(kKey, kChallenge, "GET", "/health?", 200, "", "{}"));
  EXPECT_NE(base, Proof(std::string(32, 'j'), kChallenge, "GET", "/health", 200, "", "{}"));
  // The same hex value in the other letter case gives another MAC, so the challenge enters as
  // text.
  EXPECT_NE(RequestMAC(kKey, kChallenge, "GET", "/health", ""),
            RequestMAC(kKey, "00112233445566778899AABBCCDDEEFF", "GET", "/health", ""));
}

TEST(ChallengeTest, FormIsThirtyTwoToOneHundredTwentyEightHexDigits) {
  // `0G` after 30 letters has a good, even length and fails on the `G` alone.
  struct Case {
    std::string challenge;
    bool valid;
  } cases[] = {
      // Even lengths just outside the bounds: the odd ones fail the even-length rule alone.
      {std::string(30, 'a'), false},        {std::string(31, 'a'), false},
      {std::string(32, 'a'), true},         {std::string(33, 'a'), false},
      {std::string(128, 'F'), true},        {std::string(126, 'b'), true},
      {std::string(129, 'a'), false},       {std::string(130, 'a'), false},
      {std::string(30, 'a') + "0G", false}, {"", false},
      {std::string(32, ' '), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validChallenge(c.challenge), c.valid) << c.challenge;
}

TEST(ChallengeTest, RemembersTheLastDistinctChallengesOnly) {
  UsedChallenges used;
  const std::string first(32, 'a');
  EXPECT_TRUE(used.firstUse(first));
  EXPECT_FALSE(used.firstUse(first));
  EXPECT_TRUE(used.firstUse(std::string(32, 'A'))) << "another letter case is another challenge";
  // These fill the memory; the next one evicts the oldest, which is `first`.
  for (std::size_t i = 0; i < UsedChallenges::kCapacity - 2; ++i) {
    // With the two challenges above, these make exactly `kCapacity` entries, so nothing has been
    // evicted yet.
    ASSERT_TRUE(used.firstUse("c" + std::to_string(i)));
  }
  EXPECT_FALSE(used.firstUse(first));
  EXPECT_TRUE(used.firstUse("one more"));
  EXPECT_TRUE(used.firstUse(first)) << "evicted after 16384 other challenges";
  // Taking `first` in again evicted the upper-case challenge, then the oldest, so `c0` is still
  // held.
  EXPECT_FALSE(used.firstUse("c0"));
}

}  // namespace
}  // namespace rerudad::control
