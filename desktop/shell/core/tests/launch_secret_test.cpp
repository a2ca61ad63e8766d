/*
 * Checks how a launch secret is picked: a test secret from the environment is taken under strict
 * conditions, and otherwise a fresh random one is made. The environment is passed in as a lookup
 * built from a map, so no test has to change the process's own variables. A refused test secret
 * shows up as a secret of random form, not as an error.
 */
#include "corvane/shell/core/launch_secret.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "corvane/common/encoding.h"

namespace corvane::desktop {
namespace {

// The lookup owns the map, so it stays valid after the argument is gone. A missing name gives
// nullopt, which differs from a variable set to empty text.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

bool is_random_form(const std::optional<std::string>& secret) {
  // 32 bytes are 256 bits, which at 6 bits a character need 43 characters without padding. The
  // text check must come before the decode, whose result is dereferenced without a test.
  return secret && secret->size() == 43 && encoding::is_base64url_text(*secret) &&
         encoding::base64url_decode(*secret)->size() == 32;
}

TEST(LaunchSecret, RandomSecretsAre43UrlSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto secret = make_launch_secret(env_of({}));
    ASSERT_TRUE(is_random_form(secret)) << secret.value_or("<none>");
    // The set swallows duplicates, so one repeat among the 16 draws would leave its size at 15.
    seen.insert(*secret);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(LaunchSecret, TestSecretRules) {
  const std::string s32(32, 'a');
  const std::string s31(31, 'a');
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> want;  // nullopt: a random secret
  };
  // The refused suffixes follow 32 good characters, so shortness cannot be the cause. The one with
  // a line break is even 43 long (32 + 2 + 9), which leaves the character check to tell it from a
  // random secret.
  const Case cases[] = {
      {"32 characters in a pinned launch",
       {{"CORVANE_DESKTOP_PORT", "47081"}, {"CORVANE_DESKTOP_TEST_LAUNCH_SECRET", s32}},
       s32},
      {"any port value counts",
       {{"CORVANE_DESKTOP_PORT", "not-a-port"},
        {"CORVANE_DESKTOP_TEST_LAUNCH_SECRET", "A-_" + s32}},
       "A-_" + s32},
      {"31 characters ignored",
       {{"CORVANE_DESKTOP_PORT", "47081"}, {"CORVANE_DESKTOP_TEST_LAUNCH_SECRET", s31}},
       std::nullopt},
      {"without a pinned port ignored",
       {{"CORVANE_DESKTOP_TEST_LAUNCH_SECRET", s32}},
       std::nullopt},
      {"header injection refused",
       {{"CORVANE_DESKTOP_PORT", "47081"},
        {"CORVANE_DESKTOP_TEST_LAUNCH_SECRET", s32 + "\r\nX-Evil: 1"}},
       std::nullopt},
      {"blank refused",
       {{"CORVANE_DESKTOP_PORT", "47081"}, {"CORVANE_DESKTOP_TEST_LAUNCH_SECRET", s32 + " b"}},
       std::nullopt},
      {"standard base64 characters refused",
       {{"CORVANE_DESKTOP_PORT", "47081"}, {"CORVANE_DESKTOP_TEST_LAUNCH_SECRET", s32 + "+/="}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto secret = make_launch_secret(env_of(c.env));
    if (c.want) {
      EXPECT_EQ(secret, c.want) << c.name;
    } else {
      EXPECT_TRUE(is_random_form(secret)) << c.name << ": " << secret.value_or("<none>");
    }
  }
}

}  // namespace
}  // namespace corvane::desktop
