/*
 * Checks the deep-link, autostart, dialog and notification plugins on a headless runtime. A test
 * registers a plugin on an AppBuilder, starts or builds the app, fetches the plugin's handle from
 * it and then plays the desktop's part through the runtime: it injects links, answers dialogs or
 * makes a service fail. Callbacks write into locals guarded by a mutex, since they may run on a
 * thread other than the test body.
 */
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/framework/app_builder.h"
#include "corvane/framework/autostart.h"
#include "corvane/framework/deep_link.h"
#include "corvane/framework/dialog.h"
#include "corvane/framework/headless/headless_runtime.h"
#include "corvane/framework/notification.h"
#include "headless_fixture.h"

namespace corvane::framework {
namespace {

using headless::HeadlessRuntime;

// A launch the shell heard on its single-copy listener reaches the deep-link handlers.
TEST(SecondLaunchTest, DeliveredLaunchesReachTheDeepLinkHandlersOnTheMainThread) {
  auto rt = std::make_shared<HeadlessRuntime>();
  AppBuilder b(rt);
  b.plugin(deep_link_plugin());
  auto running = testing::start(b, rt);
  ASSERT_TRUE(running);
  auto dl = deep_link(running->app());
  ASSERT_TRUE(dl);
  std::mutex mu;
  std::vector<std::string> seen;
  dl->on_open_url([&](const std::vector<std::string>& urls) {
    std::lock_guard lock(mu);
    // The thread is written into the string, so one comparison checks both which links got through
    // and where the handler ran.
    for (auto& u : urls) seen.push_back(u + (running->app().on_main_thread() ? " main" : " other"));
  });
  // Of the three arguments, --hidden is not a link and the https address has another scheme, so
  // one link is left.
  ASSERT_TRUE(running->app().deliver_second_launch(
      {"--hidden", "corvane-desktop://connect?server=y", "https://not.a.link/"}, "/tmp"));
  ASSERT_TRUE(rt->wait_until([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"corvane-desktop://connect?server=y main"}));
}

TEST(DeepLinkTest, StartLinksAreTheArgumentsOfTheConfiguredSchemes) {
  auto rt = std::make_shared<HeadlessRuntime>();
  rt->set_launch(
      {{"--hidden", "corvane-desktop://connect?server=a", "other://x", "corvane-desktop:open"},
       "/"});
  AppBuilder b(rt);
  b.plugin(deep_link_plugin());
  auto running = testing::start(b, rt);
  ASSERT_TRUE(running);
  auto dl = deep_link(running->app());
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->schemes(), (std::vector<std::string>{"corvane-desktop"}));
  EXPECT_EQ(**dl->get_current(), (std::vector<std::string>{"corvane-desktop://connect?server=a",
                                                           "corvane-desktop:open"}));
  std::mutex mu;
  std::vector<std::string> later;
  dl->on_open_url([&](const std::vector<std::string>& urls) {
    std::lock_guard lock(mu);
    later.insert(later.end(), urls.begin(), urls.end());
  });
  // There is no wait after this call: the check below relies on the handler having run by the time
  // it returns.
  ASSERT_TRUE(rt->inject_open_urls({"corvane-desktop://connect?server=b"}));
  std::lock_guard lock(mu);
  EXPECT_EQ(later, (std::vector<std::string>{"corvane-desktop://connect?server=b"}));
  // get_current follows the newest delivery, so the two start links are gone from it.
  EXPECT_EQ(**dl->get_current(), later);
}

TEST(DeepLinkTest, NoStartLinksAndNoPluginAreTold) {
  auto rt = std::make_shared<HeadlessRuntime>();
  AppBuilder b(rt);
  b.plugin(deep_link_plugin());
  auto app = b.build(testing::test_context());
  ASSERT_TRUE(app);
  // The outer result is a success that holds nothing, which keeps "no start link" apart from the
  // missing-plugin error below.
  EXPECT_EQ(*deep_link(*app)->get_current(), std::nullopt);

  auto rt2 = std::make_shared<HeadlessRuntime>();
  auto bare = AppBuilder(rt2).build(testing::test_context());
  ASSERT_TRUE(bare);
  // The conditionals in the rows read error() only from a failed result. The rows pair with
  // expected by index, so both lists must keep the same order.
  struct Case {
    bool ok;
    std::string error;
  } cases[] = {
      {bool(deep_link(*bare)), deep_link(*bare) ? "" : deep_link(*bare).error().message},
      {bool(autostart(*bare)), autostart(*bare) ? "" : autostart(*bare).error().message},
      {bool(dialogs(*bare)), dialogs(*bare) ? "" : dialogs(*bare).error().message},
      {bool(notifications(*bare)),
       notifications(*bare) ? "" : notifications(*bare).error().message},
  };
  const char* expected[] = {
      "the deep-link plugin is not registered", "the autostart plugin is not registered",
      "the dialog plugin is not registered", "the notification plugin is not registered"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_FALSE(cases[i].ok);
    EXPECT_EQ(cases[i].error, expected[i]);
  }
}

TEST(AutostartTest, EnableDisableAndFailure) {
  auto rt = std::make_shared<HeadlessRuntime>();
  AppBuilder b(rt);
  b.plugin(autostart_plugin({"--minimized"}));
  auto running = testing::start(b, rt);
  ASSERT_TRUE(running);
  auto as = autostart(running->app());
  ASSERT_TRUE(as);
  EXPECT_FALSE(*as->is_enabled());
  ASSERT_TRUE(as->enable());
  EXPECT_TRUE(*as->is_enabled());
  EXPECT_EQ(rt->autostart_args(), (std::vector<std::string>{"--minimized"}));
  ASSERT_TRUE(as->disable());
  EXPECT_FALSE(rt->autostart());
  rt->fail_autostart("autostart folder is read-only");
  auto r = as->enable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "autostart folder is read-only");
  // The failure also covers the query: the result itself is an error here, whereas the earlier
  // checks dereference it to get a value.
  EXPECT_FALSE(as->is_enabled());
}

TEST(DialogTest, DialogsAreAsynchronousAndAnsweredOnTheMainThread) {
  auto rt = std::make_shared<HeadlessRuntime>();
  AppBuilder b(rt);
  b.plugin(dialog_plugin());
  b.plugin(notification_plugin());
  auto running = testing::start(b, rt);
  ASSERT_TRUE(running);
  const App& app = running->app();
  std::mutex mu;
  std::optional<MessageAnswer> answer;
  // The outer optional tells whether the callback ran, the inner one whether files were chosen; a
  // cancelled dialog leaves the outer set and the inner empty.
  std::optional<std::optional<std::vector<std::filesystem::path>>> files;
  bool main_thread = false;
  ASSERT_TRUE(dialogs(app)->message(
      {MessageKind::Warning, "Corvane", "Stop the server link?", MessageButtons::YesNo},
      [&](MessageAnswer a) {
        std::lock_guard lock(mu);
        answer = a;
        main_thread = app.on_main_thread();
      }));
  ASSERT_TRUE(dialogs(app)->pick_files({"Choose apps", "/usr/share", {{"Apps", {"desktop"}}}, true},
                                       [&](auto paths) {
                                         std::lock_guard lock(mu);
                                         files = std::move(paths);
                                       }));
  ASSERT_TRUE(
      rt->wait_until([&] { return rt->messages().size() == 1 && rt->file_dialogs().size() == 1; }));
  EXPECT_EQ(rt->messages()[0].dialog.text, "Stop the server link?");
  EXPECT_TRUE(rt->file_dialogs()[0].dialog.multiple);
  {
    // This scope ends before the answers are given, because the callbacks take the same mutex and
    // would block while the test held it.
    std::lock_guard lock(mu);
    EXPECT_FALSE(answer);  // nothing answered until the user does
  }
  ASSERT_TRUE(rt->answer_message(rt->messages()[0].id, MessageAnswer::Yes));
  // A dialog can be answered once. Its record stays in messages() afterwards, which is why the id
  // can still be read from there.
  EXPECT_FALSE(rt->answer_message(rt->messages()[0].id, MessageAnswer::No));
  ASSERT_TRUE(rt->answer_file_dialog(rt->file_dialogs()[0].id, std::nullopt));
  const auto again = rt->answer_file_dialog(rt->file_dialogs()[0].id, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "no open file dialog " + std::to_string(rt->file_dialogs()[0].id));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(answer, MessageAnswer::Yes);
    EXPECT_TRUE(main_thread);
    ASSERT_TRUE(files);
    EXPECT_FALSE(*files);  // cancelled
  }
  ASSERT_TRUE(notifications(app)->show("Corvane", "Update ready"));
  ASSERT_EQ(rt->notifications().size(), 1u);
  EXPECT_EQ(rt->notifications()[0].body, "Update ready");
  rt->fail_notifications("no notification service");
  EXPECT_FALSE(notifications(app)->show("a", "b"));
}

}  // namespace
}  // namespace corvane::framework
