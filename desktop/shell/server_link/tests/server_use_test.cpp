/*
 * Checks how text from the backend becomes label, status and pause values, one table of cases per
 * function. The label cases fix the cleaning rules, and the status cases reuse them through
 * `org_name`, so a label refused there leaves the field empty. Status parsing turns each failure
 * into a default status, while pause parsing keeps the reason as text. Every loop streams the
 * input into the failure message, which tells the failing row.
 */
#include "corvane/shell/server_link/server_use.h"

#include <gtest/gtest.h>

#include "corvane/platform/os_error.h"

namespace corvane::desktop {
namespace {

using nlohmann::json;

TEST(DisplayLabelTest, TrimsRefusesAndShortens) {
  const std::string hundred(100, 'a');
  // 100 characters in all. Keeping 79 leaves the 78 b's and one blank; the blank goes, so the
  // result is 78 b's and the ellipsis, one short of the limit of 80.
  const std::string spaced = std::string(78, 'b') + "  " + std::string(20, 'c');
  struct Case {
    json value;
    std::optional<std::string> want;
  };
  // Blanks at the ends are trimmed, U+3000 included, but a control or direction character inside
  // refuses the whole label instead of being removed. 80 characters pass unchanged; 100 become 79
  // plus the ellipsis, again 80. The last row has 40 one-byte and 40 two-byte characters: 120
  // bytes, yet still within the limit.
  const Case cases[] = {
      {"Acme", "Acme"},
      {"  Acme \u3000", "Acme"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {3, std::nullopt},
      {nullptr, std::nullopt},
      {"Ac\u202Eme", std::nullopt},
      {"Ac\u2066me", std::nullopt},
      {"Ac\u061Cme", std::nullopt},
      {"Ac\nme", std::nullopt},
      {"Ac\u009fme", std::nullopt},
      {std::string(80, 'x'), std::string(80, 'x')},
      {hundred, std::string(79, 'a') + "\u2026"},
      // The cut falls right after blanks: they go before the ellipsis.
      {spaced, std::string(78, 'b') + "\u2026"},
      // Characters, not bytes, are counted.
      {std::string(40, 'x') + std::string("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                          "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                          "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                          "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                          "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
       std::string(40, 'x') + std::string("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                          "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                          "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                          "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                          "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9")},
  };
  for (const auto& c : cases) EXPECT_EQ(display_label(c.value), c.want) << c.value.dump();
}

TEST(ServerUseStatusTest, ReadsOnlySuccessfulAnswers) {
  auto ok = [](json data) {
    return Result<BackendAnswer>(
        BackendAnswer{200, json{{"success", true}, {"data", data}}.dump()});
  };
  struct Case {
    Result<BackendAnswer> answer;
    ServerUseStatus want;
  };
  // Fields are read one by one and strictly by type: the string "true" does not pause and a
  // boolean `in_use` gives no text, yet `org_name` beside them survives. A good body does not
  // rescue a 500, nor does good data rescue `success` false.
  const Case cases[] = {
      {ok({{"org_name", "Acme"}, {"in_use", "Ada is using Files"}, {"paused", true}}),
       {"Acme", "Ada is using Files", true}},
      // A refused launch still carries a status.
      {ok({{"run", true}, {"slot", 0}, {"org_name", "Acme"}}), {"Acme", std::nullopt, false}},
      {ok({{"org_name", "Acme"}, {"paused", "true"}, {"in_use", true}}),
       {"Acme", std::nullopt, false}},
      {ok({{"org_name", "Ac\u202Eme"}}), {}},
      {BackendAnswer{500, R"({"success":true,"data":{"org_name":"Acme"}})"}, {}},
      {BackendAnswer{200, R"({"success":false,"data":{"org_name":"Acme"}})"}, {}},
      {BackendAnswer{200, "nope"}, {}},
      {fail(platform::os_error(ECONNREFUSED)), {}},
  };
  for (const auto& c : cases) {
    // A failed answer has no body to print.
    EXPECT_EQ(parse_server_use_status(c.answer), c.want) << (c.answer ? c.answer->body : "");
  }
}

TEST(PauseRequestTest, BodyAndAnswer) {
  EXPECT_EQ(pause_request_body(true), R"({"paused":true})");
  EXPECT_EQ(pause_request_body(false), R"({"paused":false})");
  struct Case {
    Result<BackendAnswer> answer;
    std::expected<bool, std::string> want;
  };
  // The error texts are compared exactly. The 500 row has a body that would also fail the success
  // check, so it shows that the HTTP status is judged first. `success` must be the boolean true,
  // not 1, and a `paused` of the wrong type reads as missing.
  const Case cases[] = {
      {BackendAnswer{200, R"({"success":true,"data":{"paused":true}})"}, true},
      {BackendAnswer{200, R"({"success":true,"data":{"paused":false}})"}, false},
      {fail(platform::os_error(ECONNREFUSED)),
       std::unexpected(std::string("backend unreachable (ConnectionRefused)"))},
      {BackendAnswer{500, "{}"}, std::unexpected(std::string("backend answered HTTP 500"))},
      {BackendAnswer{200, "<html>"}, std::unexpected(std::string("the answer is not JSON"))},
      {BackendAnswer{200, R"({"success":1})"},
       std::unexpected(std::string("the answer is not a success"))},
      {BackendAnswer{200, R"({"success":true,"data":{"paused":"true"}})"},
       std::unexpected(std::string("paused is missing"))},
      {BackendAnswer{200, R"({"success":true})"},
       std::unexpected(std::string("paused is missing"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_pause_answer(c.answer), c.want) << (c.answer ? c.answer->body : "");
  }
}

}  // namespace
}  // namespace corvane::desktop
