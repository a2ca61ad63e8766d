/*
 * Checks the docs window and the ways back to the dashboard, from the Help menu and from a connect
 * link. The fixture opens the main window on a docs page, so that a return to the dashboard has
 * something to leave, and each test sets the serving flag itself when it needs a running backend.
 * Returns show up as scripts evaluated in the main window, whereas the reused docs window records
 * a navigation.
 */
#include "corvane/shell/window/docs_window.h"

#include <gtest/gtest.h>

#include "corvane/framework/webview_window.h"
#include "corvane/shell/core/dashboard_session.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/window/connect_link.h"
#include "corvane/shell/window/help_menu.h"
#include "corvane/shell/window/tests/shell_ui_fixture.h"
#include "corvane/shell/window/window_setup.h"

namespace corvane::desktop {
namespace {

// Must agree with the port written out in the URLs of these tests, or the pages would no longer
// belong to the backend.
constexpr std::uint16_t kPort = 47083;

class DocsAndReturnTest : public testing::ShellUiTest {
 protected:
  void SetUp() override {
    rt_.port = kPort;
    start_app([](const framework::App& app) -> Result<void> {
      auto w =
          framework::WebviewWindowBuilder(app, "main", "http://127.0.0.1:47083/docs/a").build();
      if (!w) return fail(w.error());
      return {};
    });
  }
  void TearDown() override { ShellUiTest::TearDown(); }
};

TEST_F(DocsAndReturnTest, DocsWindowIsBuiltOnceAndReused) {
  docs_window_thread(*shell_, "http://127.0.0.1:47083/docs/a");
  auto docs = rt().window("docs");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->title, "Corvane Docs");
  EXPECT_EQ(docs->inner_size, (framework::PhysicalSize{1200, 860}));
  EXPECT_EQ(docs->min_size, (framework::PhysicalSize{600, 400}));
  EXPECT_FALSE(docs->has_menu);
  // An empty page title falls back to the window's default, while a real one such as "Intro"
  // replaces it.
  ASSERT_TRUE(rt().inject_title_change("docs", ""));
  EXPECT_EQ(rt().window("docs")->title, "Corvane Docs");
  ASSERT_TRUE(rt().inject_title_change("docs", "Intro"));
  EXPECT_EQ(rt().window("docs")->title, "Intro");

  // Hidden first, so that the visibility check below proves the second call shows the window again
  // and does not merely find it open.
  ASSERT_TRUE(get_webview_window(app(), "docs")->hide());
  docs_window_thread(*shell_, "http://127.0.0.1:47083/docs/b");
  EXPECT_EQ(rt().window_labels(), (std::vector<std::string>{"main", "docs"}));
  EXPECT_EQ(rt().window("docs")->navigations.back(), "http://127.0.0.1:47083/docs/b");
  EXPECT_TRUE(rt().window("docs")->visible);
}

TEST_F(DocsAndReturnTest, HelpDocsReturnsToTheDashboardFirst) {
  // Not serving: the main window stays where it is.
  open_help_item(*shell_, false, "", {});
  EXPECT_TRUE(rt().window("main")->navigations.empty());

  // The same call as before now has a dashboard to return to; only this flag has changed.
  rt_.serving = true;
  open_help_item(*shell_, false, "", {});
  EXPECT_NE(log_text().find("main window was on http://127.0.0.1:47083/docs/a; returning to the "
                            "dashboard"),
            std::string::npos);
  bool sent = false;
  // Searches the whole record, since other events may have been emitted before or after this one.
  for (const auto& e : rt().emitted()) {
    sent |= e.event == kHelpMenuEvent && e.payload == nlohmann::json{{"action", "docs"}};
  }
  EXPECT_TRUE(sent);
  // No session code can be had here, so the plain dashboard opens.
  const auto evals = rt().window("main")->evals;
  ASSERT_FALSE(evals.empty());
  EXPECT_EQ(evals.back(), location_replace_script(dashboard_url(kPort, "/")));
}

TEST_F(DocsAndReturnTest, ConnectLinkWhileServingOpensAtOnce) {
  rt_.serving = true;
  open_connect_link(*shell_, "https://corp.example.com");
  // A link that opens at once must leave nothing pending, or a later session could open it a
  // second time.
  EXPECT_FALSE(rt_.pending_dashboard_path);
  EXPECT_NE(log_text().find("connect link for https://corp.example.com; dashboard opened"),
            std::string::npos);
  const auto evals = rt().window("main")->evals;
  ASSERT_FALSE(evals.empty());
  EXPECT_EQ(evals.back(), location_replace_script(dashboard_url(
                              kPort, "/?connect_server=https%3A%2F%2Fcorp.example.com")));
  EXPECT_NE(log_text().find("main window brought forward for a connect link; focused: "),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::desktop
