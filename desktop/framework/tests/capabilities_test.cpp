#include "corvane/framework/capabilities.h"

#include <gtest/gtest.h>

#include "corvane/framework/embedded_origin.h"

namespace corvane::framework {
namespace {

TEST(LabelPatternTest, MatchesGlobs) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {
      {"main", "main", true},       {"main", "main2", false},    {"main", "mai", false},
      {"popup-*", "popup-7", true}, {"popup-*", "popup-", true}, {"popup-*", "popup", false},
      {"*", "anything", true},      {"a*b*c", "aXXbYYc", true},  {"a*b*c", "aXXbYY", false},
      {"*-x", "popup-x-x", true},   {"update", "Update", false},
  };
  for (const auto& c : cases) {
    auto p = LabelPattern::parse(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " vs " << c.label;
  }
  EXPECT_FALSE(LabelPattern::parse(""));
}

TEST(UrlPatternTest, MatchesSchemeHostPortAndPath) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  } cases[] = {
      {"http://127.0.0.1:*", "http://127.0.0.1:47080/", true},
      {"http://127.0.0.1:*", "http://127.0.0.1:47080/chat?x=1#y", true},
      {"http://127.0.0.1:*", "http://127.0.0.1/", true},
      {"http://127.0.0.1:*", "http://localhost:47080/", false},
      {"http://127.0.0.1:*", "https://127.0.0.1:47080/", false},
      {"http://127.0.0.1:*", "http://127.0.0.10:47080/", false},
      // User info never stands in for the host.
      {"http://127.0.0.1:*", "http://127.0.0.1:47080@evil.example/", false},
      {"http://127.0.0.1:*", "http://evil.example/#@127.0.0.1:1", false},
      {"http://127.0.0.1:47080", "http://127.0.0.1:47081/", false},
      {"http://127.0.0.1:47080", "http://127.0.0.1:47080/any/path", true},
      {"http://localhost", "http://localhost/", true},
      {"http://localhost", "http://localhost:80/", true},
      {"http://localhost", "http://localhost:8080/", false},
      {"http://127.0.0.1:*/config/advanced-settings*",
       "http://127.0.0.1:47080/config/advanced-settings", true},
      {"http://127.0.0.1:*/config/advanced-settings*",
       "http://127.0.0.1:47080/config/advanced-settings/x?tab=1", true},
      {"http://127.0.0.1:*/config/advanced-settings*",
       "http://localhost:47080/config/advanced-settings", false},
      {"http://127.0.0.1:*/config/advanced-settings*",
       "http://127.0.0.1:47080/config/server-connection", false},
      {"http://127.0.0.1:*/config/advanced-settings*",
       "http://127.0.0.1:47080/?next=/config/advanced-settings", false},
      {"http://127.0.0.1:*/chat/*/thread/*", "http://127.0.0.1:47081/chat/a1/thread/b2", true},
      {"http://127.0.0.1:*/chat/*/thread/*", "http://127.0.0.1:47081/chat/a1", false},
      {"http://127.0.0.1:*/chat/*/thread/*", "http://127.0.0.1:47081/chat/a/b/thread/c", true},
      {"HTTP://LocalHost:*", "http://localhost:5173/", true},
      {"http://127.0.0.1:*", "not a url", false},
      {"http://127.0.0.1:*", "about:blank", false},
      // Dot segments are resolved before the path is compared.
      {"http://127.0.0.1:*/config/advanced-settings*",
       "http://127.0.0.1:47080/config/advanced-settings/../../chat", false},
      {"http://127.0.0.1:*/config/server-connection*",
       "http://127.0.0.1:47080/x/../config/server-connection", true},
  };
  for (const auto& c : cases) {
    auto p = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error().message;
    EXPECT_EQ(p->matches(c.url), c.match) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPatternTest, RefusesPatternsThatDoNotCompile) {
  for (const char* bad : {"127.0.0.1:*", "http://", "http://:80", "http://h:port", "http://h:99999",
                          "http://h/x?y"}) {
    auto p = UrlPattern::parse(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_NE(p.error().message.find(bad), std::string::npos) << p.error().message;
  }
}

TEST(EmbeddedOriginTest, OnlyTheCustomSchemeOnLocalhostIsEmbedded) {
  EXPECT_EQ(embedded_url("/index.html"), "corvane://localhost/index.html");
  EXPECT_EQ(embedded_url("update.html"), "corvane://localhost/update.html");
  EXPECT_TRUE(is_embedded_url("corvane://localhost/index.html?state=starting"));
  EXPECT_TRUE(is_embedded_url("CORVANE://LOCALHOST/"));
  for (const char* url :
       {"corvane://localhost:1/index.html", "corvane://evil/index.html",
        "http://localhost/index.html", "https://corvane.localhost/index.html",
        "corvane-desktop://localhost/", "about:blank", "corvane://user@localhost/index.html"}) {
    EXPECT_FALSE(is_embedded_url(url)) << url;
  }
}

// The capabilities the shell grants (a subset, enough for every kind of row).
CapabilityTable shell_table() {
  CapabilityTable t;
  auto add = [&](const char* cmd, std::vector<std::string> windows,
                 std::optional<std::string> url) { ASSERT_TRUE(t.allow(cmd, windows, {}, url)); };
  for (const char* cmd : {"restart_backend", "update_status", "plugin:event|listen"}) {
    add(cmd, {"main"}, std::nullopt);
    add(cmd, {"main"}, "http://127.0.0.1:*");
  }
  add("stop_other_copy", {"main"}, std::nullopt);
  add("restart_to_update", {"update"}, std::nullopt);
  add("computer_use_save", {"main"}, "http://127.0.0.1:*/config/advanced-settings*");
  add("server_access_grant", {"main"}, "http://127.0.0.1:*/config/server-connection*");
  for (const char* url : {"http://127.0.0.1:*", "http://localhost:*"}) {
    add("zoom_in_shortcut", {"docs", "main", "popup-*"}, url);
  }
  add("zoom_in_shortcut", {"docs", "main", "popup-*"}, std::nullopt);
  return t;
}

TEST(CapabilityTableTest, AdmitsByWindowOriginAndCommand) {
  const CapabilityTable t = shell_table();
  const Origin local = Origin::local();
  const Origin dash = Origin::remote("http://127.0.0.1:47080/chat");
  struct Case {
    const char* command;
    const char* window;
    Origin origin;
    bool admitted;
  } cases[] = {
      {"restart_backend", "main", dash, true},
      {"restart_backend", "main", local, true},
      {"stop_other_copy", "main", local, true},
      {"stop_other_copy", "main", dash, false},
      {"restart_backend", "docs", dash, false},
      {"restart_to_update", "update", local, true},
      {"restart_to_update", "update", Origin::remote("http://127.0.0.1:47080/"), false},
      {"update_status", "update", local, false},
      {"computer_use_save", "main",
       Origin::remote("http://127.0.0.1:47080/config/advanced-settings"), true},
      {"computer_use_save", "main",
       Origin::remote("http://localhost:47080/config/advanced-settings"), false},
      {"computer_use_save", "main", local, false},
      {"server_access_grant", "main",
       Origin::remote("http://127.0.0.1:47080/config/server-connection/share"), true},
      {"server_access_grant", "docs",
       Origin::remote("http://127.0.0.1:47080/config/server-connection/share"), false},
      {"zoom_in_shortcut", "popup-7", Origin::remote("http://localhost:5173/"), true},
      {"zoom_in_shortcut", "popup", Origin::remote("http://localhost:5173/"), false},
      {"zoom_in_shortcut", "update", local, false},
      {"restart_backend", "main", Origin::remote("https://example.com/"), false},
      {"plugin:event|emit", "main", local, false},
      {"Restart_backend", "main", local, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.admits(c.command, c.window, c.window, c.origin), c.admitted)
        << c.command << " in " << c.window << " from "
        << (c.origin.is_local() ? "Local" : c.origin.url);
  }
}

TEST(CapabilityTableTest, DenyWinsAndWebviewPatternsAdmit) {
  CapabilityTable t;
  ASSERT_TRUE(t.allow("a", {"main"}, {}, std::nullopt));
  ASSERT_TRUE(t.allow("b", {}, {"view-*"}, std::nullopt));
  EXPECT_TRUE(t.admits("a", "main", "main", Origin::local()));
  t.deny("a");
  EXPECT_FALSE(t.admits("a", "main", "main", Origin::local()));
  EXPECT_TRUE(t.admits("b", "other", "view-1", Origin::local()));
  EXPECT_FALSE(t.admits("b", "view-1", "other", Origin::local()));
}

TEST(CapabilityTableTest, BadPatternFailsAndAddsNothing) {
  CapabilityTable t;
  EXPECT_FALSE(t.allow("a", {"main"}, {}, std::string("http://h:port")));
  EXPECT_FALSE(t.allow("a", {""}, {}, std::nullopt));
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(acl_refusal_text("update_now"), "Command update_now not allowed by ACL");
}

}  // namespace
}  // namespace corvane::framework
