/*
 * Checks through a table that repeated_keys reports JSON Pointers to keys that occur again in one
 * object, and reports nothing for broken JSON.
 */
#include "corvane/framework/repeated_keys.h"

#include <gtest/gtest.h>

namespace corvane::framework {
namespace {

TEST(RepeatedKeys, PointsAtEverySecondOccurrenceInItsOwnObject) {
  // Pointers are relative to under, so the repeated cmd outside /args is left out; in them a slash
  // becomes ~1 and a tilde ~0.
  const struct {
    const char* text;
    const char* under;
    std::vector<std::string> found;
  } cases[] = {
      {R"({"a":1,"a":2})", "", {"/a"}},
      {R"({"a":1,"b":{"a":2}})", "", {}},  // same key, other objects
      {R"({"args":{"agents":[{"name":"x"},["b","n"],{"botId":"b","name":"x","name":"y"}]}})",
       "/args",
       {"/agents/2/name"}},
      {R"({"args":{"k":[1,[2,3],{"x":0,"x":1}]},"cmd":"c","cmd":"d"})", "/args", {"/k/2/x"}},
      {R"({"a/b":1,"a/b":2,"t~":0,"t~":1})", "", {"/a~1b", "/t~0"}},
      {R"({"a":1,"a":)", "", {}},  // not JSON
  };
  for (const auto& c : cases) EXPECT_EQ(repeated_keys(c.text, c.under), c.found) << c.text;
}

}  // namespace
}  // namespace corvane::framework
