/*
 * Exercises the path of a page's IPC call on the headless backend: a test starts an app with two
 * windows, injects a call as if a page had sent it, and compares the one answer that comes back.
 * The calls pass token, frame and permission checks before they reach either the framework's
 * built-in commands or the handler the test supplied. Handlers record what they saw in variables
 * of the test body, guarded by a mutex or an atomic because the loop runs on another thread. Event
 * tests also emit from the app side and read which page handlers the backend recorded for a
 * window.
 */
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/framework/app_builder.h"
#include "corvane/framework/call.h"
#include "corvane/framework/headless/headless_runtime.h"
#include "corvane/framework/webview_window.h"
#include "headless_fixture.h"

namespace corvane::framework {
namespace {

using headless::HeadlessRuntime;
using headless::IpcInjection;
using headless::TokenMode;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kDashboard = "http://127.0.0.1:47080/chat";

// Permissions for the two windows. A grant without a URL covers embedded pages, and one with a URL
// pattern covers remote pages that match it, so a command meant for both kinds of page in "main"
// needs both grants.
Context ipc_context() {
  Context c = testing::test_context();
  auto allow = [&](const char* cmd, std::vector<std::string> windows,
                   std::optional<std::string> url) {
    EXPECT_TRUE(c.capabilities.allow(cmd, windows, {}, url));
  };
  // "unknown_cmd" is granted although nothing implements it: without the grant the call would be
  // refused by the ACL and would not show what happens when the handler declines it.
  for (const char* cmd :
       {"echo", "restart_backend", "late", "dropped", "twice", "unknown_cmd", "plugin:event|listen",
        "plugin:event|unlisten", "plugin:window|start_dragging",
        "plugin:window|internal_toggle_maximize"}) {
    allow(cmd, {"main"}, std::nullopt);
    allow(cmd, {"main"}, "http://127.0.0.1:*");
  }
  // These two have no remote grant. The dashboard in "main" is therefore refused stop_other_copy,
  // while an embedded page in the same window may call it.
  allow("plugin:event|listen", {"update"}, std::nullopt);
  allow("stop_other_copy", {"main"}, std::nullopt);
  return c;
}

class IpcTest : public ::testing::Test {
 protected:
  // Must run before app() or Call(), since both depend on the members set here. The handler goes
  // into the builder before the app is built; its return value says whether it took the command,
  // and false makes the page's answer "not found".
  void Start(InvokeHandler handler) {
    rt_ = std::make_shared<HeadlessRuntime>();
    // Tests report page loads themselves, because a Started load discards the listeners a page has
    // registered.
    rt_->set_auto_page_load(false);
    AppBuilder b(rt_);
    b.invoke_handler(std::move(handler));
    running_ = testing::start(b, rt_, ipc_context());
    ASSERT_TRUE(running_);
    ASSERT_TRUE(WebviewWindowBuilder(app(), "main", kDashboard).build());
    ASSERT_TRUE(WebviewWindowBuilder(app(), "update", "update.html").build());
  }
  const App& app() { return running_->app(); }

  // Injects a call and waits for its answer.
  IpcOutcome Call(const std::string& label, IpcInjection call) {
    auto probe = rt_->inject_ipc(label, std::move(call));
    EXPECT_TRUE(probe);
    if (!probe) return {};
    auto outcome = (*probe)->wait(5s);
    EXPECT_TRUE(outcome) << "no answer";
    last_probe_ = *probe;
    return outcome.value_or(IpcOutcome{false, "timeout"});
  }

  std::shared_ptr<HeadlessRuntime> rt_;
  // Declared after rt_ and so destroyed before it; its destructor ends the loop and joins the
  // loop's thread.
  std::unique_ptr<testing::RunningApp> running_;
  std::shared_ptr<headless::IpcProbe> last_probe_;
};

TEST_F(IpcTest, CallsAreCheckedBeforeDispatch) {
  std::atomic<int> dispatched{0};
  Start([&](framework::Call call) {
    // Counted before the answer is sent, so the count is up to date once Call() returns.
    ++dispatched;
    call.resolver.resolve(call.args);
    return true;
  });
  const IpcOutcome refused_acl{false, "Command stop_other_copy not allowed by ACL"};
  // The injection's fields are command, arguments, page URL, whether the top frame is calling, and
  // token mode. With no URL given, the call comes from the page the window was opened on, which
  // for "main" is the dashboard.
  struct Case {
    const char* name;
    const char* label;
    IpcInjection call;
    IpcOutcome expected;
  } cases[] = {
      {"dashboard top frame", "main", {"echo", {{"x", 1}}}, {true, {{"x", 1}}}},
      {"embedded start page",
       "main",
       {"echo", {{"x", 2}}, "corvane://localhost/index.html"},
       {true, {{"x", 2}}}},
      {"subframe",
       "main",
       {"echo", {}, kDashboard, false},
       {false, "IPC calls from subframes are refused"}},
      {"missing token",
       "main",
       {"echo", {}, kDashboard, true, TokenMode::Missing},
       {false, "IPC call refused: invalid or missing token"}},
      {"wrong token",
       "main",
       {"echo", {}, kDashboard, true, TokenMode::Wrong},
       {false, "IPC call refused: invalid or missing token"}},
      {"dashboard may not stop the other copy", "main", {"stop_other_copy"}, refused_acl},
      {"other origin",
       "main",
       {"echo", {}, "https://evil.example/"},
       {false, "Command echo not allowed by ACL"}},
      {"update window", "update", {"echo"}, {false, "Command echo not allowed by ACL"}},
      {"case differs", "main", {"Echo"}, {false, "Command Echo not allowed by ACL"}},
  };
  int expected_dispatches = 0;
  for (auto& c : cases) {
    EXPECT_EQ(Call(c.label, c.call), c.expected) << c.name;
    if (c.expected.ok) ++expected_dispatches;
  }
  // Two of the nine cases succeed, so the handler must have run exactly twice: a refused call gets
  // its error without the handler seeing it. The call below would raise the count to 3, hence the
  // check comes first.
  EXPECT_EQ(dispatched, expected_dispatches);
  // A page that loads the start page gains Local rights.
  EXPECT_TRUE(Call("main", {"stop_other_copy", {}, "corvane://localhost/index.html"}).ok);
}

TEST_F(IpcTest, CallCarriesCallerAndOrigin) {
  std::mutex mu;
  std::vector<framework::Call> calls;
  Start([&](framework::Call call) {
    call.resolver.resolve(nullptr);
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    return true;
  });
  Call("main", {"echo", {{"k", "v"}}});
  Call("main", {"echo", {}, "corvane://localhost/index.html"});
  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].command, "echo");
  EXPECT_EQ(calls[0].args, json({{"k", "v"}}));
  EXPECT_EQ(calls[0].window_label, "main");
  EXPECT_EQ(calls[0].webview_label, "main");
  EXPECT_EQ(calls[0].url, kDashboard);
  EXPECT_EQ(calls[0].origin, Origin::remote(kDashboard));
  EXPECT_EQ(calls[1].origin, Origin::local());
  EXPECT_EQ(calls[0].window()->label(), "main");
}

TEST_F(IpcTest, RepeatedKeysOfThePagesTextReachTheCall) {
  std::mutex mu;
  std::vector<framework::Call> calls;
  Start([&](framework::Call call) {
    call.resolver.resolve(nullptr);
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    return true;
  });
  IpcInjection call{"echo"};
  // Passed as raw text because a parsed JSON object holds one value per key and would lose the
  // repetition. "name" occurs twice in the first element of "agents", which is reported as the
  // path /agents/0/name; "k" occurs once and is not listed.
  call.args_text = R"({"agents":[{"botId":"a","name":"x","name":"y"}],"k":1})";
  Call("main", call);
  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].repeated_keys, std::vector<std::string>{"/agents/0/name"});
  EXPECT_EQ(calls[0].args["k"], 1);
}

TEST_F(IpcTest, UnhandledCommandsAreNotFound) {
  Start([](framework::Call call) { return call.command != "unknown_cmd"; });
  EXPECT_EQ(Call("main", {"unknown_cmd"}), (IpcOutcome{false, "Command unknown_cmd not found"}));
}

TEST_F(IpcTest, ResolverAnswersExactlyOnceFromAnyThread) {
  std::mutex mu;
  std::vector<std::thread> threads;
  std::optional<Resolver> kept;
  std::atomic<int> first_answers{0};
  Start([&](framework::Call call) {
    if (call.command == "twice") {
      EXPECT_TRUE(call.resolver.resolve(1));
      EXPECT_FALSE(call.resolver.reject("again"));
      EXPECT_TRUE(call.resolver.answered());
    } else if (call.command == "late") {
      std::lock_guard lock(mu);
      // Four threads race with their own copies of the resolver, which keep the call open after
      // the handler returns. The winner may answer while this loop is still starting the others.
      for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, r = call.resolver, i] {
          if (r.resolve(i)) ++first_answers;
        });
      }
    } else if (call.command == "dropped") {
      // Neither answered nor kept: the page must not wait for ever.
    }
    return true;
  });
  EXPECT_EQ(Call("main", {"twice"}), (IpcOutcome{true, 1}));
  EXPECT_EQ(last_probe_->answers(), 1);
  auto late = Call("main", {"late"});
  // Any of the four values 0 to 3 may win, so only success is checked.
  EXPECT_TRUE(late.ok);
  {
    // The handler holds this mutex until all four threads are in the vector, so taking it here
    // means none is missed. The threads never lock it themselves, so joining them under the lock
    // cannot deadlock.
    std::lock_guard lock(mu);
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(first_answers, 1);
  EXPECT_EQ(last_probe_->answers(), 1);
  EXPECT_EQ(Call("main", {"dropped"}),
            (IpcOutcome{false, "command dropped was dropped without an answer"}));
}

TEST_F(IpcTest, ListenersReceiveEmitsByTargetAndUnlistenRemovesThem) {
  // The handler declines everything, so a successful answer to an event command must come from the
  // framework itself.
  Start([](framework::Call) { return false; });
  auto listen = [&](const char* label, json target, int handler, const char* url) {
    json args = {{"event", "corvane://update-dialog"}, {"handler", handler}};
    // A null target is left out of the arguments altogether, which tests the default and not an
    // explicit null.
    if (!target.is_null()) args["target"] = target;
    auto out = Call(label, {"plugin:event|listen", args, std::string(url)});
    EXPECT_TRUE(out.ok) << out.value;
    return out.value.get<std::uint64_t>();
  };
  auto any_id = listen("main", {{"kind", "Any"}}, 11, kDashboard);
  listen("main", nullptr, 12, kDashboard);  // no target: Any
  listen("update", {{"kind", "WebviewWindow"}, {"label", "update"}}, 21,
         "corvane://localhost/update.html");
  // Events accumulate over the window's life, so each expectation below lists the whole history
  // and not just the latest emit.
  auto handlers_of = [&](const char* label) {
    std::vector<std::uint64_t> out;
    auto events = rt_->window(label)->events;
    for (auto& e : events) out.push_back(e.handler);
    return out;
  };
  ASSERT_TRUE(app().emit_to("update", "corvane://update-dialog", {{"view", "checking"}}));
  // Listeners with target Any also hear an emit aimed at another window, which is why both
  // handlers in "main" fire.
  EXPECT_EQ(handlers_of("main"), (std::vector<std::uint64_t>{11, 12}));
  EXPECT_EQ(handlers_of("update"), (std::vector<std::uint64_t>{21}));
  EXPECT_EQ(rt_->window("update")->events[0].payload, json({{"view", "checking"}}));

  ASSERT_TRUE(app().emit_to("main", "corvane://update-dialog", 1));
  EXPECT_EQ(handlers_of("update").size(), 1u);  // targeted at update only
  EXPECT_EQ(handlers_of("main").size(), 4u);

  // Unlistening goes by the id that listen returned, not by the page's handler number 11.
  auto un = Call("main", {"plugin:event|unlisten",
                          {{"event", "corvane://update-dialog"}, {"eventId", any_id}}});
  EXPECT_EQ(un, (IpcOutcome{true, nullptr}));
  ASSERT_TRUE(app().emit("corvane://update-dialog", 2));
  // The last emit adds only 12 to "main", since 11 was removed; "update" gets its second 21
  // because an emit without a target reaches its listener too.
  EXPECT_EQ(handlers_of("main"), (std::vector<std::uint64_t>{11, 12, 11, 12, 12}));
  EXPECT_EQ(handlers_of("update"), (std::vector<std::uint64_t>{21, 21}));
  EXPECT_FALSE(app().emit("bad name!", 1));
  // Every emit is on record, listened to or not.
  ASSERT_TRUE(app().emit_to("docs", "corvane://tab-command", {{"command", "tab-new"}}));
  auto emitted = rt_->emitted();
  // The four are the emits to "update", to "main", to everyone and to "docs". The one with the bad
  // name was refused and left no record.
  ASSERT_EQ(emitted.size(), 4u);
  EXPECT_EQ(emitted[0].target, "update");
  EXPECT_EQ(emitted[2].target, std::nullopt);
  EXPECT_EQ(emitted[3].event, "corvane://tab-command");
  EXPECT_EQ(emitted[3].payload, json({{"command", "tab-new"}}));
}

TEST_F(IpcTest, ANewPageDropsTheOldPagesListeners) {
  Start([](framework::Call) { return false; });
  EXPECT_TRUE(
      Call("main", {"plugin:event|listen", {{"event", "corvane://open-tab"}, {"handler", 1}}}).ok);
  // The new page has the same origin and only another path, yet the start of its load is enough to
  // drop the listeners.
  ASSERT_TRUE(
      rt_->inject_page_load("main", "http://127.0.0.1:47080/other", PageLoadEvent::Started));
  ASSERT_TRUE(app().emit("corvane://open-tab", {{"url", "x"}}));
  EXPECT_TRUE(rt_->window("main")->events.empty());
}

TEST_F(IpcTest, ListenArgumentsAreChecked) {
  Start([](framework::Call) { return false; });
  struct Case {
    json args;
    const char* error;
  } cases[] = {
      {{{"handler", 1}},
       "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen "
       "missing required key event"},
      {{{"event", "has space"}, {"handler", 1}}, "invalid event name has space"},
      {{{"event", "ok"}, {"handler", -1}},
       "invalid args `handler` for command `plugin:event|listen`: expected a non-negative "
       "integer"},
      {{{"event", "ok"}, {"handler", 1}, {"target", 5}},
       "invalid args `target` for command `plugin:event|listen`: expected Any or a label"},
  };
  // Each case must yield its exact text, which names the argument at fault; a bad event name has a
  // message of its own without the command.
  for (auto& c : cases) {
    EXPECT_EQ(Call("main", {"plugin:event|listen", c.args}), (IpcOutcome{false, c.error}))
        << c.args.dump();
  }
}

TEST_F(IpcTest, BuiltInWindowCommands) {
  Start([](framework::Call) { return false; });
  EXPECT_EQ(Call("main", {"plugin:window|start_dragging"}), (IpcOutcome{true, nullptr}));
  EXPECT_EQ(Call("main", {"plugin:window|internal_toggle_maximize"}), (IpcOutcome{true, nullptr}));
  EXPECT_EQ(rt_->window("main")->drag_starts, 1);
  EXPECT_TRUE(rt_->window("main")->maximized);
  // An embedded page is refused here because the grants for window commands name only "main".
  EXPECT_EQ(Call("update", {"plugin:window|start_dragging", {}, "corvane://localhost/update.html"}),
            (IpcOutcome{false, "Command plugin:window|start_dragging not allowed by ACL"}));
}

TEST_F(IpcTest, RawPayloadsAndGoneCallersReachTheHandlerAsSuch) {
  std::mutex mu;
  std::optional<framework::Call> seen;
  Start([&](framework::Call call) {
    call.resolver.resolve(nullptr);
    std::lock_guard lock(mu);
    seen = std::move(call);
    return true;
  });
  IpcInjection raw{"echo"};
  raw.bytes = std::string("\x01\x02", 2);
  EXPECT_TRUE(Call("main", raw).ok);
  // The stored call outlives its window: its bytes stay readable, but window() looks the caller up
  // when asked and now returns an error.
  ASSERT_TRUE(get_webview_window(app(), "main")->close());
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->bytes, std::string("\x01\x02", 2));
  auto w = seen->window();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "current webview is not a WebviewWindow");
}

}  // namespace
}  // namespace corvane::framework
