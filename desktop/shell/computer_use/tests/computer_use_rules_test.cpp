/*
 * Checks the rules behind the commands as plain functions, with no fixture, clock or backend. The
 * tables go from a caller's address to its page path and on to the pages that are allowed, then to
 * the form of a bundle identifier, the .app folder around an executable and the JSON body of a
 * settings save. The functions share no state, so the tests can run in any order.
 */
#include "corvane/shell/computer_use/computer_use_rules.h"

#include <gtest/gtest.h>

namespace corvane::desktop {
namespace {

// Slashes are skipped only at the front: "//chat/a/thread/b" passes, but an empty id as in
// "/chat//thread/9" does not. The whole path must match, so an extra part after either page is
// refused.
TEST(ComputerUsePageRule, SettingsPageAndChatThreadsOnly) {
  const struct {
    std::string_view path;
    bool allowed;
  } cases[] = {
      {"/config/advanced-settings", true},
      {"/chat/7/thread/9", true},
      {"//chat/a/thread/b", true},  // leading "/" do not count
      {"/chat/7/thread", false},
      {"/chat//thread/9", false},
      {"/chat/7/thread/9/x", false},
      {"/chat/7/threads/9", false},
      {"/config/advanced-settings/x", false},
      {"/config/server-connection", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(computer_use_page_allowed(c.path), c.allowed) << c.path;
}

// The query and fragment go first, then the slashes at the end: "/chat/7/thread/9/?tab=x#y"
// becomes "/chat/7/thread/9". A bare root gives an empty path, which is a success here and is
// refused later by the page rule, while a missing or malformed address is a failure.
TEST(CallerPagePath, DropsQueryFragmentAndTrailingSlashes) {
  const struct {
    std::optional<std::string> url;
    std::string path;  // empty with ok=false: the failure
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:47080/chat/7/thread/9/?tab=x#y", "/chat/7/thread/9", true},
      {"http://127.0.0.1:47080/config/advanced-settings#a/b", "/config/advanced-settings", true},
      {"http://127.0.0.1:47080/", "", true},
      {std::nullopt, "", false},
      {"not a url", "", false},
  };
  for (const auto& c : cases) {
    auto path = caller_page_path(c.url);
    ASSERT_EQ(path.has_value(), c.ok) << c.url.value_or("(none)");
    if (c.ok) {
      EXPECT_EQ(*path, c.path);
    } else {
      EXPECT_EQ(path.error().message, "Cannot verify the Corvane window.");
    }
  }
}

TEST(BundleIdentifier, LettersDigitsAndDashesBetweenDots) {
  const std::string part(63, 'a');
  // Four parts of 63 letters and three dots make 252 + 3 = 255 characters, the longest identifier
  // accepted here. One more letter is refused.
  const std::string id255 = part + "." + part + "." + part + "." + std::string(63, 'b');
  ASSERT_EQ(id255.size(), 255u);
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"com.example.notes", true},
      {"com.ex-ample.Notes2", true},
      {id255, true},
      {id255 + "c", false},
      {"example", false},
      {"com..example", false},
      {".com.example", false},
      {"com.example.", false},
      {"com.ex_ample", false},
      {"com.ex ample", false},
      {"com.exämple", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_bundle_identifier(c.id), c.valid) << c.id;
}

// The executable must lie below a Contents folder directly inside the .app folder. With
// /A.app/B.app/Contents/run the inner folder wins. The ending is case-sensitive and needs a name
// before it.
TEST(FindAppBundle, NearestAppAncestorHoldingTheExecutableInContents) {
  const struct {
    std::string exe;
    std::optional<std::string> bundle;
  } cases[] = {
      {"/Tools/Sample.app/Contents/bin/run", "/Tools/Sample.app"},
      {"/Tools/Sample.app/bin/run", std::nullopt},
      {"/Tools/.app/Contents/run", std::nullopt},
      {"/Tools/Sample.APP/Contents/run", std::nullopt},
      {"/A.app/B.app/Contents/run", "/A.app/B.app"},
      {"/opt/corvane/corvane-desktop", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_app_bundle(c.exe);
    EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, c.bundle)
        << c.exe;
  }
}

TEST(SettingsBody, CompactAppsBeforeEnabledAndEmptyWhenOff) {
  const std::vector<ApprovedApp> two = {{"com.example.notes", "Notes"},
                                        {"com.example.mail", "Mail"}};
  EXPECT_EQ(*computer_use_settings_body(true, two),
            R"({"apps":[{"bundle_id":"com.example.notes","name":"Notes"},)"
            R"({"bundle_id":"com.example.mail","name":"Mail"}],"enabled":true})");
  // When turning off, the apps passed in are left out, so a caller may hand over its choice
  // without sending it.
  EXPECT_EQ(*computer_use_settings_body(false, two), R"({"apps":[],"enabled":false})");
  EXPECT_EQ(*computer_use_settings_body(false, std::nullopt), R"({"apps":[],"enabled":false})");
  // A missing list and an empty one fail alike when turning on, so an enabled state without apps
  // is never written to a body.
  for (const auto& none : {std::optional<std::vector<ApprovedApp>>(),
                           std::optional<std::vector<ApprovedApp>>(std::vector<ApprovedApp>{})}) {
    auto body = computer_use_settings_body(true, none);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, "Choose apps first. No approval was saved.");
  }
  // The single byte 0xFF is not valid UTF-8 and cannot be written as JSON. The caller gets a
  // failed result with a text of its own.
  auto bad = computer_use_settings_body(true, std::vector<ApprovedApp>{{"a.b", "\xff"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Cannot prepare the Computer Use settings.");
}

}  // namespace
}  // namespace corvane::desktop
