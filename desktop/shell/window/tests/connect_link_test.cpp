/*
 * Checks how connect links are parsed and what happens when they are opened, before the backend
 * serves and as part of a mixed list of links. The parsing test is a plain table without an app;
 * the others start one through the shell fixture and read the results from the pending dashboard
 * path, the log and the sign-in watch counter. Handling a list does part of its work in app tasks,
 * so that test polls the log and joins the tasks before it ends.
 */
#include "corvane/shell/window/connect_link.h"

#include <gtest/gtest.h>

#include "corvane/framework/webview_window.h"
#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/window/sign_in_watch.h"

#include "corvane/shell/window/tests/shell_ui_fixture.h"
#include "corvane/testing/eventually.h"

namespace corvane::desktop {
namespace {

// Folds the three outcomes into one string for the table: the accepted origin, "<refused>" for a
// connect link with an unacceptable server, and "<not>" for a URL that is no connect link.
std::string origin_of(const ConnectLinkParse& p) {
  if (auto* link = std::get_if<ConnectLink>(&p)) return link->origin;
  return std::holds_alternative<RefusedConnectLink>(p) ? "<refused>" : "<not>";
}

TEST(ConnectLinkTest, ParsesConnectLinks) {
  struct Case {
    const char* url;
    const char* result;
  };
  // An accepted server is reduced to its bare origin: the host in lower case, the default port 443
  // dropped, 8443 kept. Plain http passes for localhost but not for corp.example.com, and of two
  // server parameters the first one counts. A path, query or user name in the server refuses the
  // link.
  const Case cases[] = {
      {"corvane-desktop://connect?server=https://Corp.Example.COM", "https://corp.example.com"},
      {"corvane-desktop://connect/?server=https%3A%2F%2Fcorp.example.com%2F",
       "https://corp.example.com"},
      {"corvane-desktop://connect?server=https://corp.example.com:443", "https://corp.example.com"},
      {"corvane-desktop://connect?server=https://corp.example.com:8443",
       "https://corp.example.com:8443"},
      {"corvane-desktop://connect?server=http://localhost:47081", "http://localhost:47081"},
      {"corvane-desktop://connect?server=https://a.example&server=https://b.example",
       "https://a.example"},
      {"corvane-desktop://connect?server=http://corp.example.com", "<refused>"},
      {"corvane-desktop://connect?server=https://corp.example.com/x", "<refused>"},
      {"corvane-desktop://connect?server=https://corp.example.com/?a=1", "<refused>"},
      {"corvane-desktop://connect?server=https://u:p@corp.example.com", "<refused>"},
      {"corvane-desktop://connect?server=", "<refused>"},
      {"corvane-desktop://connect?server=not+a+url", "<refused>"},
      {"corvane-desktop://connect", "<refused>"},
      {"corvane-desktop://connect/other?server=https://corp.example.com", "<not>"},
      {"corvane-desktop://open", "<not>"},
      {"https://connect?server=https://corp.example.com", "<not>"},
  };
  for (const Case& c : cases) EXPECT_EQ(origin_of(parse_connect_link(c.url)), c.result) << c.url;
  // The origin travels as a query value, so its colons and slashes are escaped: ":8443" becomes
  // "%3A8443".
  EXPECT_EQ(connect_path("https://corp.example.com:8443"),
            "/?connect_server=https%3A%2F%2Fcorp.example.com%3A8443");
}

class ConnectLinkAppTest : public testing::ShellUiTest {};

TEST_F(ConnectLinkAppTest, LinkBeforeTheBackendServesIsKeptForTheFirstSession) {
  start_app();
  // The fixture is not serving yet, so the path is stored instead of opened.
  open_connect_link(*shell_, "https://corp.example.com");
  EXPECT_EQ(rt_.pending_dashboard_path, "/?connect_server=https%3A%2F%2Fcorp.example.com");
  EXPECT_NE(log_text().find("connect link for https://corp.example.com; dashboard opens once "
                            "started"),
            std::string::npos);

  // A refused link leaves a log line that gives the reason.
  handle_connect_link(*shell_, {"corvane-desktop://connect?server=http://corp.example.com"});
  EXPECT_NE(log_text().find("connect link ignored: its server is not an https:// origin"),
            std::string::npos);
}

TEST_F(ConnectLinkAppTest, ALaunchLinkAndAConnectLinkInOneList) {
  start_app([](const framework::App& app) -> Result<void> {
    auto w = framework::WebviewWindowBuilder(app, "main", "about:blank").build();
    if (!w) return fail(w.error());
    return {};
  });
  // Read beforehand so that the test measures the increase and does not depend on the counter's
  // starting value.
  const std::uint64_t watch = shell_->windows->status_poll_generation.load();
  // Two links with the app's scheme that are not connect links, one web address and one connect
  // link: four entries, yet the counter may rise by one only.
  handle_connect_link(*shell_, {"corvane-desktop://open", "https://example.com/",
                                "corvane-desktop://connect?server=https://corp.example.com",
                                "corvane-desktop://again"});
  EXPECT_EQ(shell_->windows->status_poll_generation.load(), watch + 1)
      << "one end of a sign-in watch per list";
  auto logged = [&](const std::string& line) {
    return corvane::testing::eventually([&] { return log_text().find(line) != std::string::npos; });
  };
  EXPECT_TRUE(logged("connect link for https://corp.example.com; dashboard opens once started"));
  // The two bring-forwards overlap or follow each other; at least one is logged.
  EXPECT_TRUE(logged("main window brought forward for a "));
  // The link tasks end before the fixture goes.
  app_tasks(app())->stop_and_join();
  EXPECT_EQ(app_tasks(app())->thread_count(), 0u);
}

}  // namespace
}  // namespace corvane::desktop
