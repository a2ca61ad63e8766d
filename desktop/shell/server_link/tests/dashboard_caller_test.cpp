/*
 * Checks which window and page may use a dashboard command. check_dashboard_caller takes the
 * window label, its URL, the backend's port, a rule for the path and the refusal text, and answers
 * with the port or with a text for the caller. The table tries one deviation at a time from an
 * accepted call, and a second test covers the path rule by itself.
 */
#include "corvane/shell/server_link/dashboard_caller.h"

#include <gtest/gtest.h>

namespace corvane::desktop {
namespace {

// A text of the test's own, which shows that the refusal given by the command is passed through
// unchanged.
constexpr std::string_view kGrantRefusal = "grant refused";

std::expected<std::uint16_t, std::string> grant_check(std::string_view label,
                                                      std::optional<std::string> url,
                                                      std::uint16_t port = 48123) {
  // The path rule is passed in as a function, so the label, host and port checks stay the same
  // whichever page a command allows.
  return check_dashboard_caller(label, url, port, server_access_page_allowed, kGrantRefusal);
}

TEST(DashboardCallerTest, AnswersThePortOrTheRightText) {
  struct Case {
    std::string_view label;
    std::optional<std::string> url;
    std::uint16_t port;
    std::string_view want;  // "" when the port is answered
  };
  const Case cases[] = {
      {"main", "http://127.0.0.1:48123/config/server-connection", 48123, ""},
      {"main", "http://127.0.0.1:48123/config/server-connection///", 48123, ""},
      {"main", "http://127.0.0.1:48123/config/server-connection?tab=x#part", 48123, ""},
      {"main", "http://localhost:48123/config/server-connection", 48123, kGrantRefusal},
      {"main", "https://127.0.0.1:48123/config/server-connection", 48123, kGrantRefusal},
      {"main", "http://127.0.0.1/config/server-connection", 48123, kGrantRefusal},
      {"main", "http://127.0.0.1:48124/config/server-connection", 48123, kGrantRefusal},
      {"main", "http://127.0.0.1:48123/config/Server-connection", 48123, kGrantRefusal},
      {"main", "http://127.0.0.1:48123/config/advanced-settings", 48123, kGrantRefusal},
      {"main", "http://127.0.0.1:48123/", 48123, kGrantRefusal},
      {"docs", "http://127.0.0.1:48123/config/server-connection", 48123, kGrantRefusal},
      // The URL is read before the label is looked at.
      {"docs", std::nullopt, 48123, kCannotVerifyWindowText},
      {"main", "not a url", 48123, kCannotVerifyWindowText},
      {"main", "http://127.0.0.1:48123/config/server-connection", 0, kStillStartingText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.url.value_or("<none>"));
    auto got = grant_check(c.label, c.url, c.port);
    // An empty want marks a row that must be accepted, and the value answered is then the port
    // that was passed in.
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.port);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST(DashboardCallerTest, ServerAccessPageRule) {
  // The rule sees the bare path and does its own trimming of trailing slashes.
  EXPECT_TRUE(server_access_page_allowed("/config/server-connection"));
  EXPECT_TRUE(server_access_page_allowed("/config/server-connection//"));
  EXPECT_FALSE(server_access_page_allowed(""));
  EXPECT_FALSE(server_access_page_allowed("/"));
  EXPECT_FALSE(server_access_page_allowed("/config/advanced-settings"));
}

}  // namespace
}  // namespace corvane::desktop
