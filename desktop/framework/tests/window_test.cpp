/*
 * Exercises window creation, window commands and page callbacks against a headless runtime, then
 * checks both what the window handle answers and what the runtime recorded under the window's
 * label. The fixture tests assign a builder over the runtime, call Start, and build windows
 * through the running app. Page and user actions are simulated with the runtime's inject calls.
 * Where a callback's result is awaited, the test polls with wait_until and guards the shared
 * values with a mutex. The closing size test is plain arithmetic and needs no app.
 */
#include "corvane/framework/webview_window.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/framework/app_builder.h"
#include "corvane/framework/headless/headless_runtime.h"
#include "corvane/framework/script_result.h"
#include "headless_fixture.h"

namespace corvane::framework {
namespace {

using headless::HeadlessRuntime;
using nlohmann::json;
using namespace std::chrono_literals;

// Members are destroyed in reverse order of declaration, so the running app goes first, while the
// builder and this test's reference to the runtime still exist. Keep running_ last.
class WindowTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so scripted results, monitors and
  // recorded windows do not carry over from one test to the next.
  void SetUp() override { rt_ = std::make_shared<HeadlessRuntime>(); }
  // Uses builder_ as it stands at the call: a test has to assign the builder and register app-wide
  // hooks first. Windows can be built only afterwards, through app().
  void Start() {
    running_ = testing::start(builder_, rt_);
    ASSERT_TRUE(running_);
  }
  // Valid only after Start has succeeded, because running_ is null until then.
  const App& app() { return running_->app(); }

  std::shared_ptr<HeadlessRuntime> rt_;
  // Holds no runtime yet. Each test replaces it with AppBuilder(rt_), after scripting the runtime
  // where it needs to.
  AppBuilder builder_{nullptr};
  std::unique_ptr<testing::RunningApp> running_;
};

// The builder takes logical units and the record holds physical pixels, so at scale 1.5 the size
// 1440x920 becomes 2160x1380, the minimum 1000x680 becomes 1500x1020, and the position (10, 20)
// becomes (15, 30).
TEST_F(WindowTest, BuilderOptionsReachTheWindowInPhysicalPixels) {
  Monitor m;
  m.name = "hidpi";
  m.size = {2560, 1440};
  m.work_area = {{0, 0}, {2560, 1400}};
  m.scale_factor = 1.5;
  rt_->set_monitors({m});
  builder_ = AppBuilder(rt_);
  Start();
  // Built from a thread that is not the main thread.
  auto w = WebviewWindowBuilder(app(), "main", "index.html")
               .title("Corvane")
               .inner_size(1440, 920)
               .min_inner_size(1000, 680)
               .position(10, 20)
               .focused(false)
               .visible(false)
               .background_color({23, 23, 23, 255})
               .disable_drag_drop_handler()
               .build();
  ASSERT_TRUE(w) << w.error().message;
  auto rec = rt_->window("main");
  ASSERT_TRUE(rec);
  // A bare page name is resolved against the app's own scheme and host, while the other tests pass
  // full URLs that are kept unchanged.
  EXPECT_EQ(rec->url, "corvane://localhost/index.html");
  EXPECT_EQ(rec->title, "Corvane");
  EXPECT_EQ(rec->inner_size, (PhysicalSize{2160, 1380}));
  EXPECT_EQ(rec->min_size, (PhysicalSize{1500, 1020}));
  EXPECT_EQ(rec->position, (PhysicalPosition{15, 30}));
  EXPECT_FALSE(rec->visible);
  EXPECT_FALSE(rec->focused);
  EXPECT_EQ(rec->background, (Rgba{23, 23, 23, 255}));
  EXPECT_FALSE(rec->drag_drop_handler);
  EXPECT_EQ(*w->scale_factor(), 1.5);
  // Two layers are unwrapped here: the outer result says whether the query worked, the inner
  // optional whether a monitor was found.
  EXPECT_EQ(w->current_monitor()->value().name, "hidpi");
  EXPECT_EQ(*w->url(), "corvane://localhost/index.html");
}

TEST_F(WindowTest, LabelsMustBeValidAndUnique) {
  builder_ = AppBuilder(rt_);
  Start();
  ASSERT_TRUE(WebviewWindowBuilder(app(), "popup-0", "about:blank").build());
  auto again = WebviewWindowBuilder(app(), "popup-0", "about:blank").build();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "a window labelled popup-0 already exists");
  // The empty label, one with a space and one with non-ASCII letters each have to be refused when
  // the window is built.
  for (const char* bad : {"", "has space", "ünïcode"}) {
    EXPECT_FALSE(WebviewWindowBuilder(app(), bad, "about:blank").build()) << bad;
  }
  // The scripted failure applies to one creation only, which is why the same label can be built
  // successfully further down.
  rt_->fail_next_window("no display");
  auto failed = WebviewWindowBuilder(app(), "docs", "https://docs.example/").build();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "window docs: no display");
  // The label is free again after a failed creation.
  EXPECT_TRUE(WebviewWindowBuilder(app(), "docs", "https://docs.example/").build());
  // Only popup-0 and docs count: the duplicate, the three bad labels and the failed first attempt
  // at docs must leave no entry behind.
  EXPECT_EQ(webview_windows(app()).size(), 2u);
  EXPECT_TRUE(get_webview_window(app(), "docs"));
  EXPECT_FALSE(get_webview_window(app(), "nope"));
}

// Both listeners append to one list, so their relative order shows: for each event the app-wide
// hook comes before the window's own handler, and both see Started before Finished.
TEST_F(WindowTest, PageLoadsRunTheAppHookThenTheWindowHandler) {
  std::mutex mu;
  std::vector<std::string> seen;
  builder_ = AppBuilder(rt_);
  builder_.on_page_load([&](const WebviewWindow& w, const std::string& url, PageLoadEvent e) {
    std::lock_guard lock(mu);
    seen.push_back("hook " + w.label() + " " + std::string(to_string(e)) + " " + url);
  });
  Start();
  auto w = WebviewWindowBuilder(app(), "main", "http://127.0.0.1:47080/")
               .on_page_load([&](const WebviewWindow&, const std::string& url, PageLoadEvent e) {
                 std::lock_guard lock(mu);
                 seen.push_back("window " + std::string(to_string(e)) + " " + url);
               })
               .build();
  ASSERT_TRUE(w);
  // Takes the mutex itself, so it must not be called while the test holds the lock; std::mutex is
  // not recursive. That is why the test locks only after the wait.
  auto count = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };
  // Two events reported to two listeners give four entries.
  ASSERT_TRUE(rt_->wait_until([&] { return count() == 4; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"hook main Started http://127.0.0.1:47080/",
                                            "window Started http://127.0.0.1:47080/",
                                            "hook main Finished http://127.0.0.1:47080/",
                                            "window Finished http://127.0.0.1:47080/"}));
}

TEST_F(WindowTest, NavigationHandlerVetoesNavigations) {
  // With automatic page loads off, the test itself decides which navigations happen after
  // creation.
  rt_->set_auto_page_load(false);
  builder_ = AppBuilder(rt_);
  Start();
  auto w = WebviewWindowBuilder(app(), "main", "http://127.0.0.1:47080/")
               .on_navigation(
                   [](const std::string& url) { return url.rfind("http://127.0.0.1:", 0) == 0; })
               .build();
  ASSERT_TRUE(w);
  // A refused navigation reports false and leaves the window's URL as it was; an accepted one
  // moves it.
  EXPECT_EQ(*rt_->inject_navigation("main", "https://evil.example/"), false);
  EXPECT_EQ(*w->url(), "http://127.0.0.1:47080/");
  EXPECT_EQ(*rt_->inject_navigation("main", "http://127.0.0.1:47080/chat"), true);
  EXPECT_EQ(*w->url(), "http://127.0.0.1:47080/chat");
  // The command itself succeeds even though the handler refuses the target, so a caller learns of
  // the veto only from the unchanged URL.
  ASSERT_TRUE(w->navigate("https://evil.example/again"));
  EXPECT_EQ(*w->url(), "http://127.0.0.1:47080/chat");
  // Refused attempts are recorded too, but the URL the window was created with is not.
  EXPECT_EQ(rt_->window("main")->navigations,
            (std::vector<std::string>{"https://evil.example/", "http://127.0.0.1:47080/chat",
                                      "https://evil.example/again"}));
}

// A thrown exception is the one outcome that becomes an error. Undefined and a rejected promise
// both arrive as a successful null, and a resolved promise delivers its value, here 3.
TEST_F(WindowTest, EvalWithResultMapsTheScriptsOutcome) {
  struct Case {
    const char* js;
    ScriptResult result;
    Result<json> expected;
  } cases[] = {
      {"1 + 1", ScriptResult::of(2), json(2)},
      {"({a: [1]})", ScriptResult::of({{"a", {1}}}), json({{"a", {1}}})},
      {"undefined", ScriptResult::undefined(), json(nullptr)},
      {"throw new Error('x')", ScriptResult::thrown("Error: x"), fail("Error: x")},
      {"Promise.resolve(3)", {ScriptResult::Kind::PromiseResolved, 3, {}}, json(3)},
      {"Promise.reject(1)", {ScriptResult::Kind::PromiseRejected, nullptr, "1"}, json(nullptr)},
      {"not scripted", ScriptResult::undefined(), json(nullptr)},
  };
  for (auto& c : cases) {
    // One script is deliberately left without a result, to pin down that the runtime answers it
    // like undefined.
    if (std::string(c.js) != "not scripted") rt_->set_eval_result(c.js, c.result);
  }
  builder_ = AppBuilder(rt_);
  Start();
  auto w = WebviewWindowBuilder(app(), "main", "http://127.0.0.1:47080/").build();
  ASSERT_TRUE(w);
  for (auto& c : cases) {
    std::mutex mu;
    std::optional<Result<json>> got;
    bool on_main = false;
    // The callback writes to locals of this iteration, so the wait below has to see the result
    // before they go out of scope.
    ASSERT_TRUE(w->eval_with_result(c.js, [&](Result<json> r) {
      std::lock_guard lock(mu);
      on_main = app().on_main_thread();
      got = std::move(r);
    }));
    ASSERT_TRUE(rt_->wait_until([&] {
      std::lock_guard lock(mu);
      return got.has_value();
    })) << c.js;
    std::lock_guard lock(mu);
    // Results are delivered on the main thread, although the test asks from another one.
    EXPECT_TRUE(on_main);
    // Success or failure must match before either side is unwrapped, since the value and the error
    // are each present in one case only.
    ASSERT_EQ(got->has_value(), c.expected.has_value()) << c.js;
    if (c.expected) {
      EXPECT_EQ(**got, *c.expected) << c.js;
    } else {
      EXPECT_EQ(got->error().message, c.expected.error().message);
    }
  }
  EXPECT_EQ(rt_->window("main")->evals.size(), std::size(cases));
}

TEST_F(WindowTest, CloseGoesThroughTheCloseRequestHandler) {
  builder_ = AppBuilder(rt_);
  Start();
  auto main = WebviewWindowBuilder(app(), "main", "index.html").build();
  auto other = WebviewWindowBuilder(app(), "docs", "https://docs.example/").build();
  ASSERT_TRUE(main && other);
  // Turns closing into hiding: the prevented request keeps the window alive, and the handler hides
  // it itself.
  main->on_window_event([](const WebviewWindow& w, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::CloseRequested) {
      e.prevent_close();
      (void)w.hide();
    }
  });
  std::atomic<int> destroyed{0};
  other->on_window_event([&](const WebviewWindow&, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::Destroyed) ++destroyed;
  });
  ASSERT_TRUE(rt_->inject_close_request("main"));
  EXPECT_TRUE(rt_->window("main")->alive);
  EXPECT_FALSE(*main->is_visible());
  ASSERT_TRUE(main->show());
  EXPECT_TRUE(*main->is_visible());
  // The close command takes the same path as a user's request, so the handler stops it as well and
  // the window survives.
  ASSERT_TRUE(main->close());
  EXPECT_TRUE(rt_->window("main")->alive);

  ASSERT_TRUE(other->close());
  // Checked without waiting, so the Destroyed event has to be delivered before close() returns.
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(rt_->window("docs")->alive);
  EXPECT_FALSE(get_webview_window(app(), "docs"));
  // A handle may outlive its window; asking it then yields an error naming the label instead of a
  // stale URL.
  auto gone = other->url();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "window docs is closed");
}

TEST_F(WindowTest, NewWindowRequestsAreDeniedOrGetAPopupWithItsOpener) {
  builder_ = AppBuilder(rt_);
  Start();
  std::atomic<int> next{0};
  // The handler captures this copy by value, so it carries its own App when it builds a popup
  // later.
  App a = app();
  auto main = WebviewWindowBuilder(app(), "main", "http://127.0.0.1:47080/")
                  .on_new_window([&, a](const std::string& url, const NewWindowFeatures& f,
                                        const NewWindowOpener& opener) {
                    if (url != "about:blank") return NewWindowResponse::deny();
                    // The counter advances with each accepted request, so labels run popup-0,
                    // popup-1 and so on and do not collide.
                    WebviewWindowBuilder b(a, "popup-" + std::to_string(next++), url);
                    b.opener(opener);
                    if (f.size) b.inner_size(f.size->width, f.size->height);
                    auto w = b.build();
                    return w ? NewWindowResponse::create(*w) : NewWindowResponse::deny();
                  })
                  .build();
  ASSERT_TRUE(main);
  // The inner nullopt means the page was denied a window; the outer result only tells that the
  // request was delivered.
  EXPECT_EQ(*rt_->inject_new_window("main", "https://elsewhere.example/"), std::nullopt);
  auto created = rt_->inject_new_window("main", "about:blank", {LogicalSize{400, 300}, {}});
  ASSERT_TRUE(created && *created);
  EXPECT_EQ(**created, "popup-0");
  auto rec = rt_->window("popup-0");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->opener, "main");
  // The requested size is logical and equals the physical one here because the scale is 1.
  EXPECT_EQ(rec->inner_size, (PhysicalSize{400, 300}));
}

TEST_F(WindowTest, PermissionAndTitleHandlers) {
  builder_ = AppBuilder(rt_);
  Start();
  std::mutex mu;
  std::string title;
  auto w =
      WebviewWindowBuilder(app(), "popup-1", "about:blank")
          .on_permission_request([](const WebviewWindow& w, PermissionKind k) {
            // The microphone depends on the asking window's label, so popup-1 is denied; other
            // kinds fall through to Default.
            if (k == PermissionKind::Microphone)
              return w.label() == "main" ? PermissionDecision::Allow : PermissionDecision::Deny;
            return PermissionDecision::Default;
          })
          .on_document_title_changed([&](const WebviewWindow& w, const std::string& t) {
            std::lock_guard lock(mu);
            title = t;
            (void)w.set_title(t.empty() ? "Corvane" : t);
          })
          .build();
  ASSERT_TRUE(w);
  EXPECT_EQ(*rt_->inject_permission_request("popup-1", PermissionKind::Microphone),
            PermissionDecision::Deny);
  EXPECT_EQ(*rt_->inject_permission_request("popup-1", PermissionKind::Geolocation),
            PermissionDecision::Default);
  // No window carries this label, so no handler decides and the answer is Default.
  EXPECT_EQ(*rt_->inject_permission_request("gone", PermissionKind::Microphone),
            PermissionDecision::Default);
  ASSERT_TRUE(rt_->inject_title_change("popup-1", "Docs"));
  EXPECT_EQ(*w->title(), "Docs");
  // An empty page title makes the handler fall back to a fixed one, so the window does not end up
  // untitled.
  ASSERT_TRUE(rt_->inject_title_change("popup-1", ""));
  EXPECT_EQ(*w->title(), "Corvane");
}

TEST_F(WindowTest, SizesPositionsAndWindowCommands) {
  Monitor left, right;
  left.name = "left";
  left.size = {1920, 1080};
  left.work_area = {{0, 0}, {1920, 1040}};
  right.name = "right";
  right.position = {1920, 0};
  right.size = {2560, 1440};
  right.work_area = {{1920, 0}, {2560, 1400}};
  right.scale_factor = 2;
  rt_->set_monitors({left, right}, 0);
  // The frame adds 16 to the width and 39 to the height, so an inner 800x600 measures 816x639
  // outside.
  rt_->set_chrome({16, 39});
  builder_ = AppBuilder(rt_);
  Start();
  auto w = WebviewWindowBuilder(app(), "main", "index.html").inner_size(800, 600).build();
  ASSERT_TRUE(w);
  EXPECT_EQ(*w->inner_size(), (PhysicalSize{800, 600}));
  EXPECT_EQ(*w->outer_size(), (PhysicalSize{816, 639}));
  EXPECT_EQ(w->primary_monitor()->value().name, "left");
  // Fractions are rounded, 2000.4 to 2000 and 10.5 to 11. As x is now past 1920, the window is on
  // the right monitor and its scale becomes 2, which turns the logical 500x400 below into
  // 1000x800.
  ASSERT_TRUE(w->set_position(Position::physical(2000.4, 10.5)));
  EXPECT_EQ(*w->outer_position(), (PhysicalPosition{2000, 11}));
  EXPECT_EQ(w->current_monitor()->value().name, "right");
  EXPECT_EQ(*w->scale_factor(), 2.0);
  ASSERT_TRUE(w->set_size(Size::in_logical(500, 400)));
  EXPECT_EQ(*w->inner_size(), (PhysicalSize{1000, 800}));
  // A new minimum grows the window at once, but only where it is too small: the width rises from
  // 1000 to 1200, the height of 800 stays.
  ASSERT_TRUE(w->set_min_size(Size::physical(1200, 100)));
  EXPECT_EQ(*w->inner_size(), (PhysicalSize{1200, 800}));
  ASSERT_TRUE(w->set_min_size(std::nullopt));
  ASSERT_TRUE(w->request_user_attention(UserAttention::Informational));
  ASSERT_TRUE(w->set_zoom(1.25));
  ASSERT_TRUE(w->reload());
  ASSERT_TRUE(w->hide());
  EXPECT_FALSE(*w->is_focused());
  ASSERT_TRUE(w->show());
  ASSERT_TRUE(w->set_focus());
  EXPECT_TRUE(*w->is_focused());
  // A zoom of zero is refused, and the record checked below still holds the earlier 1.25.
  EXPECT_FALSE(w->set_zoom(0));
  auto rec = rt_->window("main");
  EXPECT_EQ(rec->attention_requests, 1);
  EXPECT_EQ(rec->last_attention, UserAttention::Informational);
  EXPECT_EQ(rec->zoom, 1.25);
  EXPECT_EQ(rec->reloads, 1);
}

TEST(SizeTest, ConvertsRoundsAndClamps) {
  EXPECT_EQ(Size::in_logical(1000, 680).to_physical(1.5), (PhysicalSize{1500, 1020}));
  // Physical values ignore the scale of 3: 40.5 rounds up to 41, and 1e12 stops at the largest
  // 32-bit value.
  EXPECT_EQ(Size::physical(40.5, 1e12).to_physical(3), (PhysicalSize{41, 4294967295u}));
  EXPECT_EQ(Size::physical(-5, std::nan("")).to_physical(1), (PhysicalSize{0, 0}));
  // Half rounds away from zero, so -0.5 becomes -1, and a position may be negative where a size
  // stops at 0.
  EXPECT_EQ(Position::physical(-0.5, 3e10).to_physical(1), (PhysicalPosition{-1, 2147483647}));
}

}  // namespace
}  // namespace corvane::framework
