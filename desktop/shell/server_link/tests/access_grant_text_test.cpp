/*
 * Pins down the exact wording and JSON of an access grant, apart from any window or network.
 * describe_access_grant turns an entry and an organisation name into a dialog title and message,
 * or into an error text; grant_save_body writes the request, and parse_grant_save_answer reduces
 * the backend's reply to its data or to one message. displayable_text is the rule for which values
 * may be shown to the owner. Most tests are tables whose rows hold the full expected text, and
 * small helpers cut the message down to the part a row is about.
 */
#include "corvane/shell/server_link/access_grant_text.h"

#include <gtest/gtest.h>

#include "corvane/platform/os_error.h"

namespace corvane::desktop {
namespace {

using nlohmann::json;

// A valid entry with a person, one permission switched on, two scopes and an end date. Tests that
// need a variation copy it and replace a member.
json worked_example() {
  return {{"who", {{"label", "Ada"}, {"subject", "u-17"}, {"kind", "user"}}},
          {"see", true},
          {"address", false},
          {"scopes", {"files", "excel"}},
          {"expires_at", "2026-03-01T00:00:00Z"}};
}

TEST(DescribeAccessGrantTest, WritesTheWorkedExample) {
  auto d = describe_access_grant(worked_example(), "Acme");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->title, "Let Ada (u-17) use this computer?");
  // The scope names are turned into their display names, and only the first ten bytes of
  // expires_at are shown, so "2026-03-01T00:00:00Z" becomes "2026-03-01". The address permission
  // is false and gets no bullet.
  EXPECT_EQ(d->message,
            "Ada (u-17) will be able to:\n"
            "\u2022 see your local agents on Acme\n"
            "\u2022 use Files, Excel on this computer, under its own rules\n"
            "\n"
            "Until 2026-03-01. You can pause or take it back at any time in Settings.");
}

// The entry with `who` replaced, described for Acme: the who text, or the error.
std::string who_of(const json& who) {
  json e = worked_example();
  e["who"] = who;
  auto d = describe_access_grant(e, "Acme");
  if (!d) return d.error();
  // Keeps what stands before the fixed wording, for instance "Ada (u-17)" from "Ada (u-17) will be
  // able to:".
  return d->message.substr(0, d->message.find(" will be able to:"));
}

TEST(DescribeAccessGrantTest, NamesWhoTheGrantIsFor) {
  const std::string kNoWho = "The entry does not name who it is for.";
  const std::string kKind = "The entry names a kind this Corvane does not know.";
  const std::string kUnshowable = "The entry names someone in a way that cannot be shown as it is.";
  struct Case {
    json who;
    std::string want;
  };
  // One character over the limit of 120. The padded label below is 124 characters long, but
  // trimming brings it to exactly 120, so it is accepted.
  const std::string long_label(121, 'L');
  const std::string padded = "  " + std::string(120, 'P') + "  ";
  // A subject is added in brackets only when it differs from the label, so "Bo" with subject "Bo"
  // stays "Bo". A blank or non-string value counts as absent, and the other of the two is used if
  // there is one. An agent shows its label alone, falling back to the subject. The kind must match
  // exactly: "User" is unknown. Text holding a direction mark such as U+202E is refused, not
  // stripped, since it could make the name read differently on screen.
  const Case cases[] = {
      {{{"label", "Bo"}, {"subject", "Bo"}, {"kind", "user"}}, "Bo"},
      {{{"subject", "u-9"}, {"kind", "user"}}, "u-9"},
      {{{"label", "  Bo  "}, {"subject", "   "}, {"kind", "user"}}, "Bo"},
      {{{"label", 5}, {"kind", "user"}}, kNoWho},
      {{{"kind", "user"}}, kNoWho},
      {{{"label", "Scout"}, {"subject", "a-1"}, {"kind", "agent"}}, "the agent Scout"},
      {{{"subject", "a-1"}, {"kind", "agent"}}, "the agent a-1"},
      {{{"kind", "agent"}}, kNoWho},
      {{{"subject", "Finance"}, {"kind", "role"}}, "everyone in the Finance role"},
      {{{"kind", "role"}}, kNoWho},
      {{{"kind", "everyone"}}, "everyone on Acme"},
      {{{"label", "Bo"}, {"kind", "User"}}, kKind},
      {{{"label", "Bo"}}, kKind},
      {{{"label", "Bo"}, {"kind", 1}}, kKind},
      {"not an object", kKind},
      {{{"label", long_label}, {"kind", "user"}}, kUnshowable},
      {{{"label", padded}, {"kind", "user"}}, std::string(120, 'P')},
      {{{"label", "Ad\u202Ea"}, {"kind", "user"}}, kUnshowable},
      // An unshowable subject is refused even when a label would do.
      {{{"label", "Ada"}, {"subject", "u\n17"}, {"kind", "everyone"}}, kUnshowable},
  };
  // The entry is printed with a failing row, since the expected texts repeat across rows.
  for (const auto& c : cases) EXPECT_EQ(who_of(c.who), c.want) << c.who.dump();
}

TEST(DescribeAccessGrantTest, ListsWhatItAllows) {
  // The smallest valid entry: it is for everyone, allows nothing and has no end date. A row's text
  // therefore comes from its patch alone.
  auto base = [] {
    return json{{"who", {{"kind", "everyone"}}},
                {"see", false},
                {"address", false},
                {"scopes", json::array()}};
  };
  auto body = [](const json& e, const std::string& org = "Acme") {
    auto d = describe_access_grant(e, org);
    if (!d) return d.error();
    const auto from = d->message.find(":\n") + 2;
    return d->message.substr(from, d->message.find("\n\n") - from) + "|" +
           d->message.substr(d->message.find("\n\n") + 2);
  };
  // The sentence that closes the message in each accepted case, whether or not there is an end
  // date.
  constexpr std::string_view kTail = " You can pause or take it back at any time in Settings.";
  struct Case {
    json patch;
    std::string want;
  };
  const Case cases[] = {
      {json::object(),
       "\u2022 nothing yet (you can add permissions later)|With no end date." + std::string(kTail)},
      {{{"see", true}, {"address", true}},
       "\u2022 see your local agents on Acme\n\u2022 start your local agents' turns in rooms|"
       "With no end date." +
           std::string(kTail)},
      {{{"scopes", {"files", "files"}}},
       "\u2022 use Files, Files on this computer, under its own rules|With no end date." +
           std::string(kTail)},
      {{{"scopes",
         {"commands", "code", "computer_use", "browser", "local_connections", "local_tools"}}},
       "\u2022 use Commands, Code, Computer use, the browser, local connections, local tools on "
       "this computer, under its own rules|With no end date." +
           std::string(kTail)},
      {{{"auto_run", {{"folder", "  C:\\Books  "}}}},
       "\u2022 workbook changes limited to C:\\Books and the folders in it|With no end date." +
           std::string(kTail)},
      {{{"auto_run", {{"folder", nullptr}}}},
       "\u2022 nothing yet (you can add permissions later)|With no end date." + std::string(kTail)},
      {{{"auto_run", {{"folder", "  "}}}},
       "\u2022 nothing yet (you can add permissions later)|With no end date." + std::string(kTail)},
      {{{"expires_at", "2026-03-01"}},
       "\u2022 nothing yet (you can add permissions later)|Until 2026-03-01." + std::string(kTail)},
      {{{"expires_at", "soon"}},
       "\u2022 nothing yet (you can add permissions later)|With no end date." + std::string(kTail)},
      {{{"expires_at", 20260301}},
       "\u2022 nothing yet (you can add permissions later)|With no end date." + std::string(kTail)},
      // The tenth byte falls inside "é": no date is shown.
      {{{"expires_at", "2026-03-0\u00e9"}},
       "\u2022 nothing yet (you can add permissions later)|With no end date." + std::string(kTail)},
      {{{"see", "true"}}, "The entry's see and address must each be true or false."},
      {{{"address", nullptr}}, "The entry's see and address must each be true or false."},
      {{{"scopes", "files"}}, "The entry's capabilities must be a list."},
      {{{"scopes", {"Files"}}}, "The entry names a capability this Corvane does not know."},
      {{{"scopes", {1}}}, "The entry names a capability this Corvane does not know."},
      {{{"auto_run", {{"folder", 3}}}}, "The entry's folder limit cannot be shown as it is."},
      {{{"auto_run", {{"folder", std::string(501, 'f')}}}},
       "The entry's folder limit cannot be shown as it is."},
      {{{"auto_run", {{"folder", "a\u200Fb"}}}},
       "The entry's folder limit cannot be shown as it is."},
      // The end date is shown as it is, so a control or direction mark in it is refused.
      {{{"expires_at", "2026-03\n01T00"}}, "The entry's end date cannot be shown as it is."},
      {{{"expires_at", "2026\u202E03-T00"}}, "The entry's end date cannot be shown as it is."},
  };
  for (const auto& c : cases) {
    json e = base();
    // update replaces whole top-level members, so a patch with scopes swaps the entire list and
    // leaves the other members of the base entry as they were.
    e.update(c.patch);
    EXPECT_EQ(body(e), c.want) << c.patch.dump();
  }
}

TEST(DescribeAccessGrantTest, ShowsAnUnshowableOrganisationAsYourOrganisation) {
  json e = {{"who", {{"kind", "everyone"}}},
            {"see", true},
            {"address", false},
            {"scopes", json::array()}};
  // A blank name, one of 121 characters and one with a direction mark each fail the display rule
  // in a different way.
  for (const std::string org :
       {std::string("   "), std::string(121, 'O'), std::string("A\u202Ec")}) {
    auto d = describe_access_grant(e, org);
    ASSERT_TRUE(d);
    // An unshowable organisation name is no error, unlike an unshowable person: neutral wording
    // takes its place in the dialog.
    EXPECT_EQ(d->title, "Let everyone on your organisation use this computer?") << org;
    // The request still carries the name exactly as given. Dumping it as JSON adds the quotes and
    // any escapes, so the search matches the whole value, including the one made of three spaces.
    EXPECT_NE(grant_save_body(e, org).find(json(org).dump()), std::string::npos);
  }
}

TEST(GrantSaveBodyTest, WritesKeysInByteOrderAtEveryDepthAndKeepsTheEntry) {
  // The keys are out of order on purpose, at the top level, inside zeta and inside an object
  // within an array.
  const json entry = json::parse(
      R"({"who":{"subject":"u-17","label":"Ada","kind":"user"},"see":true,"address":false,)"
      R"("scopes":["files"],"zeta":{"b":1,"B":2,"a":[{"y":1,"x":2}]},"Z":null})");
  // Byte order puts capitals before small letters, so Z comes before address, and B before a and
  // b. Arrays keep their order, unknown members and nulls are kept, and the spaces around the
  // organisation name are not trimmed.
  EXPECT_EQ(grant_save_body(entry, " Acme "),
            R"({"entry":{"Z":null,"address":false,"scopes":["files"],"see":true,)"
            R"("who":{"kind":"user","label":"Ada","subject":"u-17"},)"
            R"("zeta":{"B":2,"a":[{"x":2,"y":1}],"b":1}},"org_name":" Acme "})");
}

TEST(ParseGrantSaveAnswerTest, AnswersDataOrTheRightText) {
  struct Case {
    Result<BackendAnswer> answer;
    std::expected<json, std::string> want;
  };
  // A usable message is preferred over error and is passed on untrimmed. A message that is not a
  // string is passed over, so 5 leads on to "Bad", while a blank string stops at the status text.
  // Status 200 is not enough by itself: data must be there and be an object, or the grant is
  // reported as not saved. EAGAIN, which a socket with a receive timeout reports when the time
  // runs out, is named TimedOut.
  const Case cases[] = {
      {BackendAnswer{200, R"({"success":true,"data":{"id":"g-1"}})"}, json{{"id", "g-1"}}},
      {BackendAnswer{500, R"({"message":"Quota reached"})"},
       std::unexpected(std::string("Quota reached"))},
      {BackendAnswer{400, R"({"error":" Bad entry "})"},
       std::unexpected(std::string(" Bad entry "))},
      // A blank message ends the search: error is not looked at.
      {BackendAnswer{400, R"({"message":"  ","error":"Bad"})"},
       std::unexpected(std::string("The grant was not saved (HTTP 400)."))},
      {BackendAnswer{400, R"({"message":5,"error":"Bad"})"}, std::unexpected(std::string("Bad"))},
      {BackendAnswer{500, ""}, std::unexpected(std::string("The grant was not saved (HTTP 500)."))},
      {BackendAnswer{200, R"({"success":true})"},
       std::unexpected(std::string("The grant was not saved (HTTP 200)."))},
      {BackendAnswer{200, R"({"success":true,"data":[1]})"},
       std::unexpected(std::string("The grant was not saved (HTTP 200)."))},
      {fail(platform::os_error(ECONNREFUSED)),
       std::unexpected(std::string("Corvane could not be reached (ConnectionRefused)."))},
      {fail(platform::os_error(EAGAIN)),
       std::unexpected(std::string("Corvane could not be reached (TimedOut)."))},
  };
  for (const auto& c : cases) {
    // The body is printed only when there is one, since rows with a transport error hold no answer
    // to read.
    EXPECT_EQ(parse_grant_save_answer(c.answer), c.want) << (c.answer ? c.answer->body : "");
  }
}

TEST(DisplayableTextTest, CountsCharactersAfterTrimming) {
  // The limit is 120 characters, not bytes. With 119 letters and one "é" the text has 121 bytes
  // but 120 characters and passes; with 120 letters and the "é" it has 121 characters and is
  // refused.
  EXPECT_EQ(displayable_text(json(std::string(120, 'a'))), std::string(120, 'a'));
  EXPECT_EQ(displayable_text(json(std::string(121, 'a'))), std::nullopt);
  EXPECT_EQ(displayable_text(json(std::string(120, 'a') + "\u00e9")), std::nullopt);
  EXPECT_EQ(displayable_text(json(std::string(119, 'a') + "\u00e9")),
            std::string(119, 'a') + "\u00e9");
  // Text that is empty after trimming counts as nothing to show, the same as a value that is not a
  // string.
  EXPECT_EQ(displayable_text(json(" \t ")), std::nullopt);
  EXPECT_EQ(displayable_text(json(12)), std::nullopt);
  // U+2069 ends a directional isolate; it is invisible, and one at the very end is enough to
  // refuse the text.
  EXPECT_EQ(displayable_text(json("a\u2069")), std::nullopt);
}

}  // namespace
}  // namespace corvane::desktop
