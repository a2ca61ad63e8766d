/*
 * Checks the text building around opening the dashboard: URLs, form encoding, session code
 * parsing, scripts for the page and the masking of logged URLs. open_dashboard_session ties
 * several of these together: it fetches a reply through a callback, parses the code and returns a
 * start URL, or the plain dashboard URL when no usable code came back.
 */
#include "corvane/shell/core/dashboard_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace corvane::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(DashboardSessionTest, UrlsAndEncoding) {
  // The desktop marker is joined with ? when the path has no query and with & when it has one.
  EXPECT_EQ(dashboard_url(47080, "/"), "http://127.0.0.1:47080/?desktop=1");
  EXPECT_EQ(dashboard_url(47081, "/chat?x=1"), "http://127.0.0.1:47081/chat?x=1&desktop=1");
  // A blank becomes +, so a real + has to be written as %2B. The é is encoded byte by byte from
  // UTF-8, giving C3 and A9.
  EXPECT_EQ(form_encode("a b/+*-._~é"), "a+b%2F%2B*-._%7E%C3%A9");
  // The whole next path is encoded, so its own ? and = cannot be read as part of the outer query.
  EXPECT_EQ(start_url(47080, "abc", "/?desktop=1"),
            "http://127.0.0.1:47080/api/desktop/session/start?code=abc&next=%2F%3Fdesktop%3D1");
  EXPECT_EQ(state_page_url("corvane://localhost/index.html", "stopped",
                           std::string("C:\\Users\\a b\\logs")),
            "corvane://localhost/index.html?state=stopped&logs=C%3A%5CUsers%5Ca+b%5Clogs");
  // Without a logs folder the parameter is left out altogether instead of being sent empty.
  EXPECT_EQ(state_page_url("x/index.html", "starting", std::nullopt),
            "x/index.html?state=starting");
}

TEST(DashboardSessionTest, SessionCodeMustBeAShortSafeString) {
  // One character over the limit, paired with a code of exactly 128 that must pass.
  const std::string long_code(129, 'a');
  const std::string max_code(128, 'a');
  struct Case {
    std::string body;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"data":{"code":"abc-_9"}})", "abc-_9"},
      {R"({"data":{"code":")" + max_code + R"("}})", max_code},
      {R"({"data":{"code":")" + long_code + R"("}})", std::nullopt},
      {R"({"data":{"code":"a+b"}})", std::nullopt},
      {R"({"data":{"code":""}})", std::nullopt},
      {R"({"data":{"code":12}})", std::nullopt},
      {R"({"data":[]})", std::nullopt},
      {R"({"code":"abc"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_session_code(c.body), c.want) << c.body;
}

// A failure to get a code must not keep the dashboard from opening. A refused or unreachable
// request is logged with its reason, while a 200 reply with a malformed code falls back without a
// line.
TEST(DashboardSessionTest, OpenSessionFallsBackToThePlainDashboard) {
  struct Case {
    std::string name;
    Result<SessionCodeReply> reply;
    std::string want_url;
    std::vector<std::string> want_lines;
  };
  const std::string plain = "http://127.0.0.1:47081/chat?x=1&desktop=1";
  const std::vector<Case> cases = {
      {"code",
       SessionCodeReply{200, R"({"data":{"code":"k1"}})"},
       "http://127.0.0.1:47081/api/desktop/session/"
       "start?code=k1&next=%2Fchat%3Fx%3D1%26desktop%3D1",
       {}},
      {"malformed code", SessionCodeReply{200, R"({"data":{"code":"a+b"}})"}, plain, {}},
      {"refused", SessionCodeReply{401, ""}, plain, {"no dashboard session code (HTTP 401)"}},
      {"unreachable",
       fail("connection refused"),
       plain,
       {"no dashboard session code (connection refused)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    const std::string url = open_dashboard_session(
        47081, "/chat?x=1", [&] { return c.reply; },
        [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(url, c.want_url);
    EXPECT_EQ(lines, c.want_lines);
  }
}

TEST(DashboardSessionTest, ScriptsCarryTextsAsJsonLiterals) {
  EXPECT_EQ(location_replace_script("http://127.0.0.1:1/?a=\"b\""),
            R"(window.location.replace("http://127.0.0.1:1/?a=\"b\"");)");
  // The leading test of window.corvaneFailed makes the script do nothing on a page that has not
  // defined the hook.
  EXPECT_EQ(
      failed_hook_script("Logs: \"x\"\nnext", "start_failed"),
      R"(window.corvaneFailed && window.corvaneFailed("Logs: \"x\"\nnext", "start_failed");)");
}

// Parameter names stay readable while values become ***, so the session code does not reach the
// log. An empty value, as in state=, and a bare flag have nothing to hide and stay as they are; a
// fragment is masked as a whole.
TEST(DashboardSessionTest, LoggedUrlsWithholdQueryValues) {
  EXPECT_EQ(url_for_log("http://127.0.0.1:47080/api/desktop/session/start?code=secret1&next=%2F"),
            "http://127.0.0.1:47080/api/desktop/session/start?code=***&next=***");
  EXPECT_EQ(url_for_log("http://127.0.0.1:47080/chat"), "http://127.0.0.1:47080/chat");
  EXPECT_EQ(url_for_log("x://h/index.html?state=&flag#tok"), "x://h/index.html?state=&flag#***");
}

}  // namespace
}  // namespace corvane::desktop
