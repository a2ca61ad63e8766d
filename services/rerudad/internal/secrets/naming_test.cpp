/*
 * Checks the naming rules of both stores, the way a naming refusal is recognised, and the folding
 * and cutting done by oneLine. The rule cases sit in one table that is run through mapName;
 * separate tests pin the full message and the error kind. Everything here is a pure function, so
 * no fixture is needed and the tests can run in any order.
 */
#include "secrets/naming.h"

#include <gtest/gtest.h>

#include "secrets/one_line.h"

namespace rerudad::secrets {
namespace {

// One mapName call with its outcome. `ok` decides how `want` is read: compared whole with the
// store name on success, or with the end of the message on refusal.
struct NameCase {
  const storeNaming* naming;
  std::string name;
  std::string want;  // the store name, or the reason after "for <store>: "
  bool ok;
};

TEST(MapName, RulesOfEachStore) {
  const std::string long_a(128, 'a');
  // Several cases differ in one point only, to show which rule decides: "-abc" passes while "a/-b"
  // does not, "my_secret" passes for one store and not the other, and 127 characters fit where 128
  // are refused.
  const std::vector<NameCase> cases = {
      {&kAzureNaming, "team/db-password", "team--db-password", true},
      {&kAzureNaming, "a--b",
       "it contains \"--\", which is how \"/\" is written in the store; use \"/\" instead", false},
      {&kAzureNaming, "/a", "it has an empty path segment (a leading, trailing or doubled \"/\")",
       false},
      {&kAzureNaming, "a/", "it has an empty path segment (a leading, trailing or doubled \"/\")",
       false},
      {&kAzureNaming, "a//b", "it has an empty path segment (a leading, trailing or doubled \"/\")",
       false},
      {&kAzureNaming, "-abc", "-abc", true},
      {&kAzureNaming, "a/-b",
       "it has a \"-\" at the edge of a path segment, which would run into the \"--\" written for "
       "\"/\"",
       false},
      {&kAzureNaming, "b-/a",
       "it has a \"-\" at the edge of a path segment, which would run into the \"--\" written for "
       "\"/\"",
       false},
      {&kAzureNaming, long_a, "it becomes 128 characters in the store, over its limit of 127",
       false},
      {&kAzureNaming, std::string(127, 'a'), std::string(127, 'a'), true},
      {&kAzureNaming, "", "the name is empty", false},
      {&kAzureNaming, "my_secret",
       "'_' is not allowed; use letters, digits and '-', and \"/\" (stored as \"--\")", false},
      {&kGoogleNaming, "my_secret", "my_secret", true},
      {&kGoogleNaming, "team/db_pw", "team--db_pw", true},
      {&kAzureNaming, "café",
       "'é' is not allowed; use letters, digits and '-', and \"/\" (stored as \"--\")", false},
      {&kGoogleNaming, "café",
       "'é' is not allowed; use letters, digits, '-' and '_', and \"/\" (stored as \"--\")", false},
      {&kGoogleNaming, "a\xff",
       "'\uFFFD' is not allowed; use letters, digits, '-' and '_', and \"/\" (stored as \"--\")",
       false},
      {&kGoogleNaming, "a.b",
       "'.' is not allowed; use letters, digits, '-' and '_', and \"/\" (stored as \"--\")", false},
      {&kGoogleNaming, std::string(127, 'a') + "/" + std::string(127, 'b'),
       "it becomes 256 characters in the store, over its limit of 255", false},
  };
  for (const auto& c : cases) {
    auto got = c.naming->mapName(c.name);
    // Has to stop the test on a mismatch, because the lines below read either the value or the
    // error, and only one of them exists.
    ASSERT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? *got : got.error().message);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
      continue;
    }
    // Includes the store's name, so a refusal that names the wrong store fails too. The quoted
    // name at the front is left to the next test.
    const std::string suffix = " for " + std::string(c.naming->store) + ": " + c.want;
    EXPECT_TRUE(got.error().message.ends_with(suffix)) << got.error().message;
    EXPECT_TRUE(IsInvalidSecretName(got.error()));
  }
}

TEST(MapName, TheWholeMessageQuotesTheRequestedName) {
  // Breaks two rules, "--" and the newline. The "--" is reported because that search comes before
  // the character loop; the newline shows up only as \n in the quoted name.
  auto got = kAzureNaming.mapName("a--b\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "invalid secret name \"a--b\\n\" for Azure Key Vault: it contains \"--\", which is how "
            "\"/\" is written in the store; use \"/\" instead");
  // Here the tab itself is the reason, so its escaped form comes from quoteChar, in single quotes.
  auto ctl = kGoogleNaming.mapName("a\tb");
  ASSERT_FALSE(ctl);
  EXPECT_NE(ctl.error().message.find("'\\t' is not allowed"), std::string::npos)
      << ctl.error().message;
}

TEST(IsInvalidSecretName, RecognisesTheKindThroughContextOnly) {
  const auto refused = kAzureNaming.mapName("");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsInvalidSecretName(refused.error()));
  // Added context changes the text but must leave the kind in place, or a wrapped refusal would no
  // longer be recognised.
  EXPECT_TRUE(IsInvalidSecretName(refused.error().with_context("ctx")));
  // A store's or a peer's text that spells the kind is not a naming refusal.
  EXPECT_FALSE(IsInvalidSecretName(corvane::Error("invalid secret name \"x\" for A: r")));
  EXPECT_FALSE(IsInvalidSecretName(corvane::Error("ctx: invalid secret name")));
  EXPECT_FALSE(IsInvalidSecretName(corvane::Error("secret x has no string value")));
}

TEST(OneLine, FoldsWhiteSpaceAndCutsAt400Characters) {
  EXPECT_EQ(oneLine("  DefaultAzureCredential: failed\n\tAttempted:\r\n  Env  "),
            "DefaultAzureCredential: failed Attempted: Env");
  // A no-break space followed by an em space: white space beyond ASCII counts, and the two fold
  // into one space.
  EXPECT_EQ(oneLine("a\u00a0\u2003b"), "a b");
  // Exactly 400 characters come back uncut; the ellipsis appears from 401 on and is not part of
  // the 400.
  EXPECT_EQ(oneLine(std::string(400, 'x')), std::string(400, 'x'));
  EXPECT_EQ(oneLine(std::string(401, 'x')), std::string(400, 'x') + "…");
  // Characters, not bytes: 401 two-byte letters are cut after 400 of them.
  std::string wide;
  for (int i = 0; i < 401; ++i) wide += "é";
  // Each "é" takes two bytes in UTF-8, so 400 of them are the first 800 bytes.
  EXPECT_EQ(oneLine(wide), wide.substr(0, 800) + "…");
  EXPECT_EQ(oneLine(""), "");
}

}  // namespace
}  // namespace rerudad::secrets
