/*
 * Checks where a URL goes when a page navigates or asks for a new window: the main window, a tab,
 * a popup, the docs window, the browser or the sign-in flow. The first test calls the URL helpers
 * directly. The others inject requests into a headless main window whose callbacks forward to the
 * routing functions, with the three outward actions replaced by recorders. Those recorders share
 * one ordered list, so a test can compare both which action ran and in what order.
 */
#include "corvane/shell/window/new_window.h"

#include <gtest/gtest.h>

#include <mutex>

#include "corvane/framework/embedded_origin.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/window/external_url.h"
#include "corvane/shell/window/tab_commands.h"
#include "corvane/shell/window/tests/shell_ui_fixture.h"

namespace corvane::desktop {
namespace {

constexpr std::uint16_t kPort = 47081;

TEST(ExternalUrlTest, OnlyBrowserSchemesLeave) {
  std::vector<std::string> opened;
  const UrlOpenFn open = [&](std::string_view url) { opened.emplace_back(url); };
  for (const char* url :
       {"https://example.com/a?b", "http://x.example", "mailto:a@b.example", "file:///etc/passwd",
        "javascript:alert(1)", "ftp://x.example/", "corvane-desktop://connect", "not a url"}) {
    open_in_browser(url, open);
  }
  // Three of the eight URLs get through, in call order. The shell's own scheme is dropped as well,
  // as is text that does not parse as a URL.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a?b", "http://x.example",
                                              "mailto:a@b.example"}));
  // The query key is compared after percent-decoding, so "code%5Fchallenge" counts as
  // code_challenge. Plain http fails, and so does a key that merely ends in "challenge".
  EXPECT_TRUE(is_sign_in_request("https://id.example/oauth/authorize?client=1&code%5Fchallenge=x"));
  EXPECT_FALSE(is_sign_in_request("http://id.example/oauth/authorize?code_challenge=x"));
  EXPECT_FALSE(is_sign_in_request("https://id.example/oauth/authorize?challenge=x"));
  // Keeps the scheme and the lowercased host; port, path and query are left out, so "secret=1"
  // cannot reach the log. A mailto URL has no host, which leaves the scheme alone.
  EXPECT_EQ(navigation_log_target("https://Example.com:8443/a/b?secret=1"), "https://example.com");
  EXPECT_EQ(navigation_log_target("mailto:a@b.example"), "mailto:");
}

class NewWindowTest : public testing::ShellUiTest {
 protected:
  void SetUp() override {
    // The fixture hands rt_ to the shell by pointer, so the port is set before the app starts.
    rt_.port = kPort;
    routing_ = std::make_shared<WindowRouting>();
    // Each recorder adds its own prefix, which is how the expected lists tell a browser open from
    // a docs window or a sign-in.
    routing_->open_url = [this](std::string_view url) { record("open " + std::string(url)); };
    routing_->open_docs = [this](const std::string& url) { record("docs " + url); };
    routing_->start_sign_in = [this](const std::string& url) { record("sign-in " + url); };
    start_app([this](const framework::App& app) -> Result<void> {
      auto w =
          framework::WebviewWindowBuilder(app, "main", "http://127.0.0.1:47081/")
              .on_navigation(
                  [this](const std::string& url) { return on_navigation_request(*routing_, url); })
              .on_new_window([this](const std::string& url, const framework::NewWindowFeatures& f,
                                    const framework::NewWindowOpener& o) {
                return on_new_window_request(*routing_, url, f, o);
              })
              .build();
      if (!w) return fail(w.error());
      return {};
    });
    // Comes after start_app because that call creates the shell; the window callbacks reach it
    // through routing_, which they read when a request arrives.
    routing_->shell = *shell_;
  }
  void record(std::string what) {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(what));
  }
  std::vector<std::string> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::shared_ptr<WindowRouting> routing_;
  std::mutex mu_;
  std::vector<std::string> records_;
};

TEST_F(NewWindowTest, NavigationsStayOnTheBackendOrGoToTheBrowser) {
  for (const std::string url :
       {std::string("http://127.0.0.1:47081/chat"), std::string("about:blank"),
        framework::embedded_url("/index.html")}) {
    // True lets the window load the URL itself; false cancels the load, whether or not something
    // else opens it.
    EXPECT_EQ(rt().inject_navigation("main", url), true) << url;
  }
  EXPECT_EQ(rt().inject_navigation("main", "https://example.com/path?token=s3cret"), false);
  EXPECT_EQ(rt().inject_navigation("main", "ftp://files.example/x"), false);
  EXPECT_EQ(rt().inject_navigation("main", "http://127.0.0.1:47082/"), false);
  // Three navigations were refused but two are recorded: the ftp URL is neither loaded nor handed
  // to the opener.
  EXPECT_EQ(records(), (std::vector<std::string>{"open https://example.com/path?token=s3cret",
                                                 "open http://127.0.0.1:47082/"}));
  const std::string log = log_text();
  // The newline in the search text pins the end of the line, so a logged path or query would make
  // the match fail.
  EXPECT_NE(log.find("navigation to browser: https://example.com\n"), std::string::npos);
  EXPECT_NE(log.find("navigation to browser: ftp://files.example\n"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST_F(NewWindowTest, NewWindowRequestsAreRouted) {
  // Blank requests get popups the page can script, numbered in order, without a menu bar.
  const std::uint64_t n = shell_->windows->popup_counter.load();
  const std::string first_label = "popup-" + std::to_string(n);
  // The result is an optional inside an optional: the outer one tells that the request was
  // delivered, the inner one holds the label of the created window, or nullopt when none was
  // created.
  auto first = rt().inject_new_window("main", "about:blank", {framework::LogicalSize{400, 300}});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, first_label);
  auto second = rt().inject_new_window("main", "about:blank");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "popup-" + std::to_string(n + 1));
  auto popup = rt().window(first_label);
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->opener, "main");
  EXPECT_EQ(popup->title, "Corvane");
  EXPECT_EQ(popup->inner_size, (framework::PhysicalSize{400, 300}));
  EXPECT_FALSE(popup->has_menu);
  // An empty page title falls back to "Corvane" so the popup is not left nameless.
  ASSERT_TRUE(rt().inject_title_change(first_label, ""));
  EXPECT_EQ(rt().window(first_label)->title, "Corvane");
  // A popup never gets the microphone, even one the dashboard opened.
  EXPECT_EQ(rt().inject_permission_request(first_label, framework::PermissionKind::Microphone),
            framework::PermissionDecision::Deny);

  // Dashboard pages stay in the main window until the tabs are ready, then become tabs.
  const std::string chat = "http://127.0.0.1:47081/chat/2";
  // nullopt means no window was created; the URL shows up as the latest navigation of the main
  // window instead.
  EXPECT_EQ(*rt().inject_new_window("main", chat), std::nullopt);
  EXPECT_EQ(rt().window("main")->navigations.back(), chat);
  EXPECT_NE(log_text().find("new-window request kept in the main window: " + chat),
            std::string::npos);
  // The same URL is sent again with just this flag changed, so the different outcome comes from
  // the flag.
  shell_->windows->dashboard_tabs_enabled = true;
  EXPECT_EQ(*rt().inject_new_window("main", chat), std::nullopt);
  EXPECT_NE(log_text().find("new-window request opened as a tab: " + chat), std::string::npos);

  // Documentation: a tab when it is a tab path and the tabs are ready, else the docs window.
  EXPECT_EQ(*rt().inject_new_window("main", "http://127.0.0.1:47081/docs/a"), std::nullopt);
  EXPECT_EQ(*rt().inject_new_window("main", "http://127.0.0.1:47081/_next/x"), std::nullopt);
  // Repeats the /docs/a request with tabs off. It became a tab a moment ago and now goes to the
  // docs window.
  shell_->windows->dashboard_tabs_enabled = false;
  EXPECT_EQ(*rt().inject_new_window("main", "http://127.0.0.1:47081/docs/a"), std::nullopt);

  // Elsewhere: the browser, or the sign-in poll; never a file.
  EXPECT_EQ(*rt().inject_new_window("main", "https://example.com/"), std::nullopt);
  EXPECT_EQ(*rt().inject_new_window("main", "https://id.example/authorize?code_challenge=c"),
            std::nullopt);
  EXPECT_EQ(*rt().inject_new_window("main", "file:///etc/passwd"), std::nullopt);
  // Four entries for six requests: /docs/a with tabs on became a tab and the file URL was dropped,
  // so neither leaves a record. The sign-in URL appears under "sign-in" alone, not under "open"
  // too.
  EXPECT_EQ(records(), (std::vector<std::string>{
                           "docs http://127.0.0.1:47081/_next/x",
                           "docs http://127.0.0.1:47081/docs/a", "open https://example.com/",
                           "sign-in https://id.example/authorize?code_challenge=c"}));
}

}  // namespace
}  // namespace corvane::desktop
