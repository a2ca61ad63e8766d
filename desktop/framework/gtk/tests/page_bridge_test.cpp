/*
 * Checks the text that passes between a web page and the core. Messages posted by the page are
 * parsed into a command with its arguments and origin, and replies, events and the bridge script
 * are built for the way back. Several checks look for exact fragments of generated script, so a
 * change in its quoting or spacing fails here.
 */
#include "corvane/framework/gtk/page_bridge.h"

#include <gtest/gtest.h>

namespace corvane::framework::gtk {
namespace {

using nlohmann::json;

TEST(PageBridge, ReadsPostedMessages) {
  auto r = parse_bridge_message(
      R"({"cmd":"restart_backend","args":{"a":1},"url":"corvane://localhost/index.html",)"
      R"("top":true,"token":"abc"})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->command, "restart_backend");
  EXPECT_EQ(r->args, (json{{"a", 1}}));
  EXPECT_EQ(r->frame_url, "corvane://localhost/index.html");
  EXPECT_TRUE(r->top_frame);
  EXPECT_EQ(r->token, "abc");
}

// A member of the wrong type counts as missing: the number 5 gives an empty token, and the string
// "yes" does not count as true. Absent args become an empty object, not null.
TEST(PageBridge, MissingPartsReadAsTheSafeDefault) {
  // No token and no top flag: the core refuses such a call, so nothing may be assumed here.
  auto r = parse_bridge_message(R"({"cmd":"x","token":5,"top":"yes"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->token, "");
  EXPECT_FALSE(r->top_frame);
  EXPECT_EQ(r->args, json::object());
  EXPECT_EQ(r->frame_url, "");
}

TEST(PageBridge, RefusesMessagesThatNameNoCommand) {
  // The cases are text that is not JSON, JSON that is not an object, and a cmd that is absent,
  // empty or not a string.
  for (const char* bad :
       {"", "not json", "[1]", R"({"args":{}})", R"({"cmd":""})", R"({"cmd":3})"}) {
    EXPECT_FALSE(parse_bridge_message(bad).has_value()) << bad;
  }
}

TEST(PageBridge, TokenIsALiteralThatCannotBreakOutOfTheScript) {
  // The quote in the token must come out escaped, or the rest would run as code. U+2028 is
  // expected as a six-character escape, since older JavaScript engines end a line there.
  std::string script = bridge_script("t\");alert(1);//\u2028");
  EXPECT_NE(script.find(R"(var token = "t\");alert(1);//\u2028";)"), std::string::npos);
  EXPECT_NE(script.find("\"corvane_ipc\""), std::string::npos);
}

TEST(PageBridge, RepliesAndEventsAreJson) {
  EXPECT_EQ(bridge_reply({true, json{{"v", 1}}}), (json{{"ok", true}, {"value", {{"v", 1}}}}));
  EXPECT_EQ(bridge_reply({false, "Command x not allowed by ACL"}),
            (json{{"ok", false}, {"value", "Command x not allowed by ACL"}}));
  // The 4 goes into the event object as its id, the 9 becomes the first argument of __deliver.
  std::string s = event_delivery_script({"corvane://e", 4, 9, json{{"t", "</script>\u00e9"}}});
  EXPECT_NE(s.find("__deliver(9,"), std::string::npos);
  EXPECT_NE(s.find(R"("id":4)"), std::string::npos);
  EXPECT_NE(s.find(R"(\u00e9)"), std::string::npos);
}

// What the page reads keeps the members in the order they were made.
TEST(PageBridge, RepliesAndEventsKeepMemberOrder) {
  // Plain json sorts members by name and would put autoUpdate first, so the value is an
  // ordered_json and the text itself is compared.
  const nlohmann::ordered_json value = {{"view", "ready"}, {"version", "2"}, {"autoUpdate", true}};
  EXPECT_EQ(bridge_reply({true, value}).dump(),
            R"({"ok":true,"value":{"view":"ready","version":"2","autoUpdate":true}})");
  std::string s = event_delivery_script({"corvane://e", 4, 9, value});
  EXPECT_NE(s.find(R"("payload":{"view":"ready","version":"2","autoUpdate":true})"),
            std::string::npos)
      << s;
}

}  // namespace
}  // namespace corvane::framework::gtk
