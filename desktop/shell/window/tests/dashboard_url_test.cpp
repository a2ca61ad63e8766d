/*
 * Checks the rules that sort a URL by where it should open and the building of the tab frame's
 * address. The tests are tables over pure functions, with no app or window, and each failing row
 * prints its input. Most rows come in near pairs, such as a path and the same path with one more
 * letter, to pin down where a rule stops matching.
 */
#include "corvane/shell/window/dashboard_url.h"

#include <gtest/gtest.h>

#include "corvane/framework/embedded_origin.h"

namespace corvane::desktop {
namespace {

TEST(DashboardUrlTest, ClassifiesUrlsAgainstTheBackendPort) {
  const std::string start = framework::embedded_url("/index.html");
  struct Case {
    std::string url;
    std::uint16_t port;
    std::uint8_t cls;
  };
  // Here 0 is a dashboard page on the backend's port, 1 a backend path such as docs, API or static
  // files, 2 about:blank, 3 the embedded start page and 4 anything else. Prefixes match whole
  // segments: "/api" is 1 but "/apix" is 0, and the session start path is 0 although it lies under
  // "/api". With port 0 even a loopback address is 4.
  const Case cases[] = {
      {"http://127.0.0.1:47081/chat/42", 47081, 0},
      {"http://localhost:47081/docs/intro", 47081, 1},
      {"http://127.0.0.1:47081/api/desktop/session/start?code=abc", 47081, 0},
      {"http://127.0.0.1:47081/api/x/y", 47081, 1},
      {"http://127.0.0.1:47081/api", 47081, 1},
      {"http://127.0.0.1:47081/apix", 47081, 0},
      {"http://127.0.0.1:47081/_next/static/a.js", 47081, 1},
      {"http://127.0.0.1:47081/docs2", 47081, 0},
      {"http://127.0.0.1:47080/chat/42", 47081, 4},
      {"http://127.0.0.1/chat/42", 47081, 4},
      {"https://127.0.0.1:47081/chat/42", 47081, 4},
      {"about:blank", 47081, 2},
      {start + "?state=starting", 47081, 3},
      {framework::embedded_url("/"), 47081, 3},
      {framework::embedded_url("/update.html"), 47081, 4},
      {"https://example.com/", 47081, 4},
      {"http://127.0.0.1:47081/chat/42", 0, 4},
      {"http://localhost:1/", 0, 4},
      {"not a url", 47081, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_dashboard_url(c.url, c.port), c.cls) << c.url << " port " << c.port;
  }
}

TEST(DashboardUrlTest, TabPathsAndPageTargets) {
  const std::string base = "http://127.0.0.1:47081";
  // The app id must not be empty and "proxy" must be a whole segment, so "/api/apps//proxy" and
  // "/api/apps/a1/proxyx" both fail, while a doubled leading slash is tolerated.
  for (auto [path, tab] :
       std::initializer_list<std::pair<const char*, bool>>{{"/api/apps/a1/proxy", true},
                                                           {"/api/apps/a1/proxy/x/y", true},
                                                           {"//api/apps/a1/proxy", true},
                                                           {"/api/apps//proxy", false},
                                                           {"/api/apps/a1/proxyx", false},
                                                           {"/docs2", false},
                                                           {"/docs/x", true},
                                                           {"/client-docs", true},
                                                           {"/api-reference/a", true}}) {
    EXPECT_EQ(is_tab_path(base + path), tab) << path;
  }

  struct Case {
    std::string path;
    bool tabs;
    PageTarget target;
  };
  // The tabs flag changes the answer for the same path: "/docs/x" goes to a tab when it is set and
  // to the docs window when it is not. A trailing slash after "render" is accepted, a further
  // segment is not.
  const Case cases[] = {
      {"/dashboards/42/render", true, PageTarget::Tab},
      {"/dashboards/42/render/", true, PageTarget::Tab},
      {"/dashboards/42/render", false, PageTarget::MainWindow},
      {"/dashboards/42/render/x", true, PageTarget::MainWindow},
      {"/missions/list/m1/tab/t1", true, PageTarget::Tab},
      {"/missions/list/m1/tab", true, PageTarget::MainWindow},
      {"/docs/x", true, PageTarget::Tab},
      {"/docs/x", false, PageTarget::DocsWindow},
      {"/_next/a", true, PageTarget::DocsWindow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page_target(base + c.path, 47081, c.tabs), c.target) << c.path << " " << c.tabs;
  }
  EXPECT_EQ(page_target("about:blank", 47081, true), PageTarget::MainWindow);
  EXPECT_EQ(page_target("https://example.com/", 47081, true), PageTarget::Browser);
  EXPECT_EQ(page_target_name(PageTarget::DocsWindow), "DocsWindow");
}

TEST(DashboardUrlTest, TabFrameUrl) {
  // Path, query and fragment are packed into the single src value, so "&" must become "%26" or the
  // "y=2" part would read as a parameter of the frame itself.
  EXPECT_EQ(tab_frame_url("http://127.0.0.1:47081/chat/42?x=1&y=2#top"),
            "/tab-frame?src=%2Fchat%2F42%3Fx%3D1%26y%3D2%23top");
  EXPECT_EQ(tab_frame_url("http://127.0.0.1:47081/"), "/tab-frame?src=%2F");
  // An empty query and an empty fragment still keep their "?" and "#".
  EXPECT_EQ(tab_frame_url("http://127.0.0.1:47081/x?#"), "/tab-frame?src=%2Fx%3F%23");
}

}  // namespace
}  // namespace corvane::desktop
