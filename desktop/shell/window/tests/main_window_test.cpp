/*
 * Checks what the main window does with the pages it loads: which stay, which move to a tab, the
 * docs window or the browser, and what the current page means for permissions and log lines. The
 * app runs on a headless runtime with automatic page loads switched off, so the tests inject the
 * page events themselves. The window's callback passes each event to on_main_page_load along with
 * routing_, and the tests then read navigations, evaluated scripts, opened URLs and the log.
 * Nothing listens on the chosen port, so no session code can be fetched. The last tests cover the
 * state pages and the hook that reports a refused launch.
 */
#include "corvane/shell/window/main_window.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "corvane/framework/embedded_origin.h"
#include "corvane/framework/tests/headless_fixture.h"
#include "corvane/shell/core/dashboard_session.h"
#include "corvane/shell/window/dashboard_url.h"
#include "corvane/testing/free_port.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using framework::PageLoadEvent;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random number keep runs side by side from sharing a directory and
    // reading each other's log.
    dir_ = fs::temp_directory_path() / ("main-window-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "logs");
    shell_ = std::make_shared<ShellContext>();
    shell_->data_dir = dir_;
    // Points at the fixture's own member, so a test changes the backend's state by setting
    // rt_.port or rt_.serving directly.
    shell_->rt = &rt_;
    shell_->clock = &system_clock();
    // Answers each lookup with nothing, so the environment of the machine running the test has no
    // influence through the shell.
    shell_->env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    port_ = corvane::testing::free_port();  // nothing listens there
    rt_.port = port_;

    routing_ = std::make_shared<WindowRouting>();
    // Notes the URL instead of starting a browser. The view is turned into a string of its own,
    // because the text behind it need not outlive the call.
    routing_->open_url = [this](std::string_view url) {
      std::lock_guard lock(mu_);
      opened_.emplace_back(url);
    };

    runtime_ = std::make_shared<framework::headless::HeadlessRuntime>();
    // Without this the runtime would report loads of its own, and the counts of scripts and
    // navigations would include effects the test did not cause.
    runtime_->set_auto_page_load(false);
    framework::AppBuilder builder(runtime_);
    // The order inside matters: the app handle goes into shell_, then the shell into routing_, and
    // only then is the window built, so its page callback finds a complete context. rt_ is handed
    // over with a deleter that does nothing, because the fixture owns it.
    builder.setup([this](const framework::App& app) -> Result<void> {
      shell_->app = app;
      (void)app.manage_shared(std::shared_ptr<BackendRuntime>(&rt_, [](BackendRuntime*) {}));
      (void)app.manage_shared(shell_->windows);
      routing_->shell = *shell_;
      auto window =
          framework::WebviewWindowBuilder(app, "main", start_page_url("starting", std::nullopt))
              .on_page_load([routing = routing_](const framework::WebviewWindow& w,
                                                 const std::string& url, PageLoadEvent event) {
                // The callback holds its own share of the routing, so the object lives at least as
                // long as the window can report pages.
                on_main_page_load(*routing, w, url, event);
              })
              .on_permission_request(on_permission_request)
              .build();
      if (!window) return fail(window.error());
      return {};
    });
    running_ = framework::testing::start(builder, runtime_);
    ASSERT_TRUE(running_);
    shell_->app = running_->app();
  }
  // The app goes first, because its log lies in the directory that is removed next.
  void TearDown() override {
    running_.reset();
    fs::remove_all(dir_);
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // Pages the window was sent to by navigation. Reopening the dashboard from the start page does
  // not show here: it runs a script and is found in evals().
  std::vector<std::string> navigations() { return runtime_->window("main")->navigations; }

  // Reads the whole file on each call. A log that does not exist yet gives an empty string, so it
  // can be searched before the first line is written.
  std::string log_text() {
    std::ifstream in(dir_ / "logs" / "desktop.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> evals() { return runtime_->window("main")->evals; }

  fs::path dir_;
  BackendRuntime rt_;
  std::shared_ptr<WindowRouting> routing_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::shared_ptr<ShellContext> shell_;
  std::uint16_t port_ = 0;
  std::shared_ptr<framework::headless::HeadlessRuntime> runtime_;
  // Declared last and therefore destroyed first, while the members the app points to still exist.
  // TearDown normally resets it earlier.
  std::unique_ptr<framework::testing::RunningApp> running_;
};

// Injects the starting page twice, before and after the backend serves, with the stopped page in
// between. Only the last load may open the dashboard, so both the page's state and the serving
// flag count.
TEST_F(MainWindowTest, StartingPageReopensTheDashboardOnlyWhileTheBackendServes) {
  const std::string dashboard = dashboard_url(port_, "/");
  const std::string starting = start_page_url("starting", std::nullopt);
  const std::string stopped = start_page_url("stopped", "/tmp/logs");

  ASSERT_TRUE(runtime_->inject_page_load("main", starting, PageLoadEvent::Finished));
  EXPECT_THAT(evals(), Not(Contains(location_replace_script(dashboard))));

  rt_.serving = true;
  // The stopped page stays although the backend serves by now.
  ASSERT_TRUE(runtime_->inject_page_load("main", stopped, PageLoadEvent::Finished));
  EXPECT_THAT(evals(), Not(Contains(location_replace_script(dashboard))));
  ASSERT_TRUE(runtime_->inject_page_load("main", starting, PageLoadEvent::Finished));
  // No session code could be had (nothing listens), so the plain dashboard opens.
  EXPECT_THAT(evals(), Contains(location_replace_script(dashboard)));
  EXPECT_THAT(log_text(),
              HasSubstr("startup page shown while the backend serves; opening the dashboard"));
  EXPECT_THAT(log_text(), HasSubstr("no dashboard session code ("));
}

// Where each page the main window starts to load ends up. The backend gives no session code
// (nothing listens), so every way back is the plain dashboard URL.
TEST_F(MainWindowTest, PageLoadsRouteEveryPageAndClearTheTabsFlag) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  const std::string home = dashboard_url(port_, "/");
  enum class Where { Stays, Tab, Docs, Browser, ReopensDashboard };
  struct Case {
    std::string name;
    std::string url;
    PageLoadEvent event;
    bool tabs_ready;
    Where where;
    std::string moved_to;  // the target's name in the log line
  };
  // The pairs show what the tabs flag changes. /docs/intro goes to the docs window without it and
  // to a tab with it, and a render path stays put without it and becomes a tab with it. The api
  // page goes to the docs window even with the flag set. Another loopback port is treated like an
  // outside site and handed to the browser.
  const std::vector<Case> cases = {
      {"dashboard", base + "/chat/1?x=1", PageLoadEvent::Started, true, Where::Stays, ""},
      {"session start", start_url(port_, "c0de", "/?desktop=1"), PageLoadEvent::Started, true,
       Where::Stays, ""},
      {"docs before the tabs", base + "/docs/intro", PageLoadEvent::Started, false, Where::Docs,
       "DocsWindow"},
      {"docs with the tabs", base + "/docs/intro#top", PageLoadEvent::Started, true, Where::Tab,
       "Tab"},
      {"api page with the tabs", base + "/api/desktop/x", PageLoadEvent::Started, true, Where::Docs,
       "DocsWindow"},
      {"render path", base + "/dashboards/42/render?t=1", PageLoadEvent::Started, true, Where::Tab,
       "Tab"},
      {"render path before the tabs", base + "/dashboards/42/render", PageLoadEvent::Started, false,
       Where::Stays, ""},
      {"external site", "https://example.com/a?b=c", PageLoadEvent::Started, true, Where::Browser,
       "Browser"},
      {"other loopback port", "http://127.0.0.1:1/", PageLoadEvent::Started, false, Where::Browser,
       "Browser"},
      {"start page", start_page_url("starting", std::nullopt), PageLoadEvent::Started, true,
       Where::Stays, ""},
      {"start page shown while serving", start_page_url("starting", std::nullopt),
       PageLoadEvent::Finished, true, Where::ReopensDashboard, ""},
  };
  // Needed for the last row, where the start page reopens the dashboard only while the backend
  // serves.
  rt_.serving = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set afresh for each row, because a started load clears it.
    shell_->windows->dashboard_tabs_enabled = c.tabs_ready;
    // The lists keep growing through the table, so their lengths are noted here and only what was
    // added afterwards is compared.
    const std::size_t navs = navigations().size();
    const std::size_t scripts = evals().size();
    const std::size_t opens = opened().size();
    // A snapshot of the docs window, empty as long as no row has opened one.
    const auto docs_before = runtime_->window("docs");
    const std::string log_before = log_text();
    ASSERT_TRUE(runtime_->inject_page_load("main", c.url, c.event));
    const std::string logged = log_text().substr(log_before.size());

    if (c.event == PageLoadEvent::Started) {
      // The URL is recorded even for a page that is moved away at once, because the permission
      // answers depend on it.
      EXPECT_EQ(main_window_url(*shell_->windows), c.url);
      EXPECT_FALSE(shell_->windows->dashboard_tabs_enabled.load())
          << "the flag is good for one page load";
    } else {
      EXPECT_EQ(shell_->windows->dashboard_tabs_enabled.load(), c.tabs_ready)
          << "a finished load keeps it";
    }
    // A tab is reached by loading the dashboard with the page's address in it, while the docs
    // window and the browser leave main on the plain dashboard. For the other outcomes the list
    // stays empty.
    std::vector<std::string> want_navs;
    if (c.where == Where::Tab) want_navs = {dashboard_url(port_, tab_frame_url(c.url))};
    if (c.where == Where::Docs || c.where == Where::Browser) want_navs = {home};
    const auto after = navigations();
    EXPECT_EQ(std::vector<std::string>(after.begin() + navs, after.end()), want_navs);
    const auto now_evals = evals();
    // Reopening has to run the script exactly once; a second run would load the dashboard twice.
    EXPECT_EQ(
        std::count(now_evals.begin() + scripts, now_evals.end(), location_replace_script(home)),
        c.where == Where::ReopensDashboard ? 1 : 0);

    const auto now_opened = opened();
    EXPECT_EQ(
        std::vector<std::string>(now_opened.begin() + opens, now_opened.end()),
        c.where == Where::Browser ? std::vector<std::string>{c.url} : std::vector<std::string>{});
    if (c.where == Where::Docs) {
      // The docs window may appear a little later, hence the wait. The first page shows up as the
      // window's URL, a later one as the last navigation of the window already open.
      EXPECT_TRUE(runtime_->wait_until([&] {
        auto docs = runtime_->window("docs");
        return docs && (docs->url == c.url ||
                        (!docs->navigations.empty() && docs->navigations.back() == c.url));
      })) << "the docs window shows the page";
    } else if (docs_before) {
      // Rows that go elsewhere must leave an open docs window on its page.
      EXPECT_EQ(runtime_->window("docs")->navigations, docs_before->navigations);
    }
    if (c.moved_to.empty()) {
      EXPECT_THAT(logged, Not(HasSubstr("main window left the dashboard")));
    } else {
      EXPECT_THAT(logged, HasSubstr("main window left the dashboard for " + url_for_log(c.url) +
                                    "; moving it to the " + c.moved_to));
    }
  }
}

// Only the dashboard in the main window may use the microphone; the camera never; other kinds
// are left to the web view.
TEST_F(MainWindowTest, PermissionRequestsFollowTheMainWindowsPage) {
  using framework::PermissionDecision;
  using framework::PermissionKind;
  // A request that gets no answer is read as Default, which leaves the decision to the web view.
  auto ask = [&](const std::string& label, PermissionKind kind) {
    auto answer = runtime_->inject_permission_request(label, kind);
    return answer ? *answer : PermissionDecision::Default;
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(ask("main", PermissionKind::Microphone), PermissionDecision::Deny) << "no page yet";

  ASSERT_TRUE(runtime_->inject_page_load("main", base + "/chat/1", PageLoadEvent::Started));
  EXPECT_EQ(ask("main", PermissionKind::Microphone), PermissionDecision::Allow);
  EXPECT_EQ(ask("main", PermissionKind::Camera), PermissionDecision::Deny);
  for (auto kind : {PermissionKind::Geolocation, PermissionKind::Notifications,
                    PermissionKind::ClipboardRead, PermissionKind::Other}) {
    EXPECT_EQ(ask("main", kind), PermissionDecision::Default);
  }
  // Port 0 means no backend, so the page that was allowed a moment ago no longer counts as the
  // dashboard.
  rt_.port = 0;
  EXPECT_EQ(ask("main", PermissionKind::Microphone), PermissionDecision::Deny) << "no backend";
  rt_.port = port_;

  // A documentation page in the main window, and the docs window it moves to.
  ASSERT_TRUE(runtime_->inject_page_load("main", base + "/docs/a", PageLoadEvent::Started));
  // The docs page has the same host and port as the dashboard, so the path has to decide as well.
  EXPECT_EQ(ask("main", PermissionKind::Microphone), PermissionDecision::Deny);
  ASSERT_TRUE(runtime_->wait_until([&] { return runtime_->window("docs").has_value(); }));
  ASSERT_TRUE(runtime_->inject_page_load("main", base + "/", PageLoadEvent::Started));
  EXPECT_EQ(ask("main", PermissionKind::Microphone), PermissionDecision::Allow);
  // Main shows the dashboard again at this point, yet the docs window is still refused: the answer
  // depends on the window that asks.
  EXPECT_EQ(ask("docs", PermissionKind::Microphone), PermissionDecision::Deny);
  // The start page in the main window.
  ASSERT_TRUE(runtime_->inject_page_load("main", start_page_url("starting", std::nullopt),
                                         PageLoadEvent::Started));
  EXPECT_EQ(ask("main", PermissionKind::Microphone), PermissionDecision::Deny);
}

TEST_F(MainWindowTest, PageLoadLinesWithholdTheSessionCode) {
  const std::string session = start_url(port_, "oneTimeCode42", "/?desktop=1");
  ASSERT_TRUE(runtime_->inject_page_load("main", session, PageLoadEvent::Started));
  // Both query values are masked, the code and the page to open next, while the path stays
  // readable.
  EXPECT_THAT(log_text(), HasSubstr("page load Started http://127.0.0.1:" + std::to_string(port_) +
                                    "/api/desktop/session/start?code=***&next=***"));
  EXPECT_THAT(log_text(), Not(HasSubstr("oneTimeCode42")));
}

TEST_F(MainWindowTest, StatePagesAndTheFailureHook) {
  // The log directory travels in the query and has to be encoded: "/home/a b/logs" becomes
  // %2Fhome%2Fa+b%2Flogs, with the space as a plus sign.
  show_state_page(running_->app(), "stopped", "/home/a b/logs", shell_->log());
  EXPECT_THAT(runtime_->window("main")->navigations,
              Contains(framework::embedded_url("/index.html") +
                       "?state=stopped&logs=%2Fhome%2Fa+b%2Flogs"));

  auto window = get_webview_window(running_->app(), "main");
  ASSERT_TRUE(window);
  call_failed_hook(*window, dir_, LaunchRefusal::PortsBusy);
  // The script carries the report text for the user and the short reason ports_busy for the page.
  EXPECT_THAT(evals(), Contains(failed_hook_script(
                           report_other_copy(LaunchRefusal::PortsBusy, dir_), "ports_busy")));
}

// The refused launch's hook waits for a page that defines it, and gives up at its limit.
TEST_F(MainWindowTest, FailureHookWaitsForThePageToDefineIt) {
  auto window = get_webview_window(running_->app(), "main");
  ASSERT_TRUE(window);
  const std::string probe = "typeof window.corvaneFailed === 'function'";
  // Time is read from this clock, so the ten-second limit can be tested without waiting for it.
  ManualClock clock;
  runtime_->set_eval_result(probe, framework::ScriptResult::of(true));
  // Counts the probes since the start of the test, so the second half includes the one from the
  // first.
  auto probes = [&] {
    const auto e = evals();
    return std::count(e.begin(), e.end(), probe);
  };
  EXPECT_TRUE(await_failed_hook(*window, clock, std::chrono::seconds(10)));
  EXPECT_EQ(probes(), 1);

  runtime_->set_eval_result(probe, framework::ScriptResult::of(false));
  const auto start = clock.now();
  EXPECT_FALSE(await_failed_hook(*window, clock, std::chrono::seconds(10)));
  EXPECT_GE(clock.now() - start, std::chrono::seconds(10));
  // More than 30 in all, less the one from before, leaves at least 30 probes in ten seconds, or
  // about one every third of a second.
  EXPECT_GT(probes(), 30);
}

}  // namespace
}  // namespace corvane::desktop
