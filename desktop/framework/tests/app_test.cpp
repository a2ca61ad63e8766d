#include "corvane/framework/app.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/framework/app_builder.h"
#include "corvane/framework/headless/headless_runtime.h"
#include "corvane/framework/webview_window.h"
#include "headless_fixture.h"

namespace corvane::framework {
namespace {

using headless::HeadlessRuntime;
using testing::start;
using namespace std::chrono_literals;

struct EventLog {
  std::mutex mu;
  std::vector<std::pair<RunEvent::Kind, std::optional<int>>> events;
  void add(const RunEvent& e) {
    std::lock_guard lock(mu);
    events.emplace_back(e.kind, e.code);
  }
  std::vector<std::pair<RunEvent::Kind, std::optional<int>>> get() {
    std::lock_guard lock(mu);
    return events;
  }
};

TEST(RunEventsTest, ExitRaisesRequestThenExitAndReturnsTheCode) {
  auto rt = std::make_shared<HeadlessRuntime>();
  AppBuilder b(rt);
  EventLog log;
  auto app = start(b, rt, testing::test_context(), [&](const App&, RunEvent& e) { log.add(e); });
  ASSERT_TRUE(app);
  app->app().exit(3);
  auto r = app->result();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 3);
  using K = RunEvent::Kind;
  EXPECT_EQ(log.get(), (std::vector<std::pair<K, std::optional<int>>>{
                           {K::Ready, std::nullopt}, {K::ExitRequested, 3}, {K::Exit, 3}}));
}

// The run events say why the app ends, whoever asked for it.
TEST(RunEventsTest, ExitEventsCarryTheReason) {
  struct Case {
    std::function<void(testing::RunningApp&)> ask;
    std::string reason;
  } cases[] = {
      {[](testing::RunningApp& a) { a.app().exit(0, "Quit Corvane in the tray menu"); },
       "Quit Corvane in the tray menu"},
      {[](testing::RunningApp& a) { ASSERT_TRUE(a.rt().inject_quit_request()); }, "a quit request"},
      {[](testing::RunningApp& a) { a.app().exit(1); }, "an exit request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto rt = std::make_shared<HeadlessRuntime>();
    AppBuilder b(rt);
    std::mutex mu;
    std::vector<std::string> reasons;
    auto app = start(b, rt, testing::test_context(), [&](const App&, RunEvent& e) {
      std::lock_guard lock(mu);
      if (e.kind != RunEvent::Kind::Ready) reasons.push_back(e.reason);
    });
    ASSERT_TRUE(app);
    c.ask(*app);
    ASSERT_TRUE(app->result());
    std::lock_guard lock(mu);
    EXPECT_EQ(reasons, (std::vector<std::string>{c.reason, c.reason}));
  }
}

TEST(RunEventsTest, PreventedExitKeepsTheLoopRunning) {
  auto rt = std::make_shared<HeadlessRuntime>();
  AppBuilder b(rt);
  std::atomic<int> requests{0};
  std::atomic<bool> allow{false};
  auto app = start(b, rt, testing::test_context(), [&](const App&, RunEvent& e) {
    if (e.kind == RunEvent::Kind::ExitRequested) {
      ++requests;
      if (!allow) e.prevent_exit();
    }
  });
  ASSERT_TRUE(app);
  app->app().exit(0);
  ASSERT_TRUE(rt->wait_until([&] { return requests == 1; }));
  // The loop still serves work after the prevented request.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(app->app().run_main_sync([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(rt->loop_ended());
  allow = true;
  app->app().exit(5);
  auto r = app->result();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 5);
}

TEST(RunEventsTest, ClosingTheLastWindowRequestsExitWithoutCode) {
  auto rt = std::make_shared<HeadlessRuntime>();
  AppBuilder b(rt);
  EventLog log;
  auto app = start(b, rt, testing::test_context(), [&](const App&, RunEvent& e) { log.add(e); });
  ASSERT_TRUE(app);
  auto w = WebviewWindowBuilder(app->app(), "main", "index.html").build();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->close());
  auto r = app->result();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 0);
  auto events = log.get();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1], std::make_pair(RunEvent::Kind::ExitRequested, std::optional<int>()));
}

TEST(RunEventsTest, FailedSetupEndsTheRunWithItsError) {
  auto rt = std::make_shared<HeadlessRuntime>();
  AppBuilder b(rt);
  b.setup([](const App&) -> Result<void> { return fail("tray icon failed"); });
  auto app = start(b, rt);
  ASSERT_TRUE(app);
  auto r = app->result();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message, "error while running setup hook: tray icon failed");
}

TEST(RunEventsTest, RelaunchEndsTheLoopAndStartsAgainEvenWhenExitIsPrevented) {
  auto rt = std::make_shared<HeadlessRuntime>();
  AppBuilder b(rt);
  auto app = start(b, rt, testing::test_context(), [](const App&, RunEvent& e) {
    if (e.kind == RunEvent::Kind::ExitRequested) e.prevent_exit();
  });
  ASSERT_TRUE(app);
  app->app().relaunch();
  auto r = app->result();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(rt->relaunches(), 1);
}

TEST(MainQueueTest, PostMainRunsOnTheMainThreadAndFailsOnceTheLoopIsGone) {
  auto rt = std::make_shared<HeadlessRuntime>();
  AppBuilder b(rt);
  auto app = start(b, rt);
  ASSERT_TRUE(app);
  App handle = app->app();
  std::atomic<bool> on_main{false};
  ASSERT_TRUE(handle.post_main([&] { on_main = handle.on_main_thread(); }));
  ASSERT_TRUE(rt->wait_until([&] { return on_main.load(); }));
  EXPECT_FALSE(handle.on_main_thread());
  handle.exit(0);
  ASSERT_TRUE(app->result());
  auto late = handle.post_main([] {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "the event loop is gone");
  EXPECT_FALSE(handle.run_main_sync([] {}));
}

TEST(MainQueueTest, RunMainSyncWaitsOffTheMainThreadAndRunsAtOnceOnIt) {
  auto rt = std::make_shared<HeadlessRuntime>();
  AppBuilder b(rt);
  auto app = start(b, rt);
  ASSERT_TRUE(app);
  App handle = app->app();
  std::vector<int> order;
  ASSERT_TRUE(handle.run_main_sync([&] {
    order.push_back(1);
    // Already on the main thread: runs inline instead of queueing behind itself.
    EXPECT_TRUE(handle.run_main_sync([&] { order.push_back(2); }));
    order.push_back(3);
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  std::vector<std::thread> threads;
  std::atomic<int> count{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) EXPECT_TRUE(handle.run_main_sync([&] { ++count; }));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 400);
}

TEST(MainQueueTest, RunMainSyncFailsBeforeTheLoopRunsAndPostQueues) {
  auto rt = std::make_shared<HeadlessRuntime>();
  AppBuilder b(rt);
  auto app = b.build(testing::test_context());
  ASSERT_TRUE(app);
  auto r = app->run_main_sync([] {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the event loop is not running");
  auto injected = rt->inject_menu_click("x");
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message, "the headless loop is not running");
  std::atomic<bool> ran{false};
  ASSERT_TRUE(app->post_main([&] { ran = true; }));
  testing::RunningApp running(rt, *app, {});
  EXPECT_TRUE(rt->wait_until([&] { return ran.load(); }));
}

TEST(MainQueueTest, RunMainSyncFailsWhenTheLoopEndsBeforeItsTurn) {
  auto rt = std::make_shared<HeadlessRuntime>();
  AppBuilder b(rt);
  auto app = start(b, rt);
  ASSERT_TRUE(app);
  App handle = app->app();
  std::atomic<bool> blocked{false};
  std::atomic<bool> release{false};
  ASSERT_TRUE(handle.post_main([&] {
    blocked = true;
    rt->touch();
    while (!release) std::this_thread::yield();
    rt->quit();
  }));
  ASSERT_TRUE(rt->wait_until([&] { return blocked.load(); }));
  std::optional<Result<void>> waited;
  std::thread waiter([&] { waited = handle.run_main_sync([] { ADD_FAILURE() << "ran"; }); });
  // Give the waiter time to queue behind the blocking task; correctness does not depend on it.
  std::this_thread::sleep_for(20ms);
  release = true;
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited);
}

struct Counter {
  int value = 0;
};

TEST(ManagedStateTest, OneValuePerTypeSharedByEveryHandle) {
  auto rt = std::make_shared<HeadlessRuntime>();
  AppBuilder b(rt);
  auto app = b.build(testing::test_context());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->try_state<Counter>(), nullptr);
  EXPECT_TRUE(app->manage(Counter{1}));
  EXPECT_FALSE(app->manage(Counter{2}));
  App copy = *app;
  auto c = copy.try_state<Counter>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->value, 1);
  c->value = 7;
  EXPECT_EQ(app->try_state<Counter>()->value, 7);
  EXPECT_TRUE(app->manage(std::string("other type")));
  EXPECT_EQ(*app->try_state<std::string>(), "other type");
  EXPECT_EQ(app->config().identifier, "ai.tarnwell.desktop");
}

}  // namespace
}  // namespace corvane::framework
