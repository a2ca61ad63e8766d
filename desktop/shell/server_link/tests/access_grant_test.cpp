/*
 * Drives server_access_grant_on against a headless app from the window's call to the saved grant.
 * A call runs on its own thread and blocks while its confirmation is open, so the test thread
 * finds the dialog, moves clock_ by hand, answers, and then reads the future. What reaches the
 * network is checked through a loopback backend, and the organisation name comes from the tray
 * state put in place by SetUp. The refusal tests show which checks come before a dialog is opened.
 */
#include "corvane/shell/server_link/access_grant.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "corvane/framework/headless/headless_runtime.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/server_link/tests/one_request_backend.h"
#include "corvane/shell/window/server_use_tray.h"
#include "corvane/shell/window/tests/shell_ui_fixture.h"
#include "corvane/shell/window/tray_icon.h"

namespace corvane::desktop {
namespace {

using nlohmann::json;

// The pairs that start with a string become JSON objects, while the two plain strings under scopes
// become an array.
json worked_example() {
  return {{"who", {{"label", "Ada"}, {"subject", "u-17"}, {"kind", "user"}}},
          {"see", true},
          {"address", false},
          {"scopes", {"files", "excel"}},
          {"expires_at", "2026-03-01T00:00:00Z"}};
}

class AccessGrantTest : public testing::ShellUiTest {
 protected:
  void SetUp() override {
    // The tray record has to be managed before any call, because the command takes the
    // organisation name from it. The last test clears that name to make the computer count as
    // unlinked.
    start_app([](const framework::App& app) -> Result<void> {
      auto tray = build_tray_icon(app, {});
      if (!tray) return fail(tray.error());
      ServerUseTray record{tray->menu};
      record.shown->status.org_name = "Acme";
      app.manage(record);
      return {};
    });
  }
  void TearDown() override { testing::ShellUiTest::TearDown(); }

  framework::WebviewWindow window(const std::string& label, const std::string& url) {
    std::optional<framework::WebviewWindow> w;
    // The window is built inside run_main_sync, so the result is carried out of the lambda in an
    // optional.
    EXPECT_TRUE(app().run_main_sync([&] {
      auto built = framework::WebviewWindowBuilder(app(), label, url).build();
      if (built) w = *built;
    }));
    EXPECT_TRUE(w) << label << " " << url;
    return *w;
  }
  std::string page(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/config/server-connection";
  }
  // Runs the command on a thread of its own, as the dispatcher does.
  std::future<Result<json>> call(const framework::WebviewWindow& w, json entry) {
    // The window and the entry are captured by value because the thread can outlive the arguments
    // of this call. A future from std::async waits in its destructor, so a call with an open
    // dialog must be answered before its future goes out of scope.
    return std::async(std::launch::async, [this, w, entry = std::move(entry)] {
      return server_access_grant_on(w, entry, clock_);
    });
  }
  // The one open confirmation, once the command has asked for it.
  framework::headless::MessageRecord open_dialog() {
    // The dialog is raised from another thread, so this polls up to 5000 times with pauses of at
    // least 1 ms, about five seconds or more. Answered messages stay in the list and are skipped.
    for (int i = 0; i < 5000; ++i) {
      for (const auto& m : rt().messages()) {
        if (!m.answered) return m;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no dialog";
    return {};
  }
};

TEST_F(AccessGrantTest, AnAllowAfterASecondSavesTheExactBody) {
  OneRequestBackend backend(R"({"success":true,"data":{"id":"g-1"}})");
  rt_.port = backend.port();
  // A trailing slash and a query on the page address do not make the caller a different page.
  auto w = window("main", page(backend.port()) + "/?tab=x");
  auto result = call(w, worked_example());
  const auto dialog = open_dialog();
  EXPECT_EQ(dialog.dialog.kind, framework::MessageKind::Warning);
  EXPECT_EQ(dialog.dialog.title, "Let Ada (u-17) use this computer?");
  EXPECT_EQ(dialog.dialog.text,
            "Ada (u-17) will be able to:\n\u2022 see your local agents on Acme\n\u2022 use Files, "
            "Excel on this computer, under its own rules\n\nUntil 2026-03-01. You can pause or "
            "take it back at any time in Settings.");
  EXPECT_EQ(dialog.dialog.ok_label, "Allow");
  EXPECT_EQ(dialog.dialog.cancel_label, "Don't Allow");

  // A second call while the owner decides is turned away; a bad entry still gets its own text.
  EXPECT_EQ(call(w, worked_example()).get().error().message,
            "Another grant is waiting for your answer.");
  // The entry is checked before the pending grant is: with a dialog still open, this call gets the
  // list error and not the waiting text.
  json bad = worked_example();
  bad["scopes"] = "files";
  EXPECT_EQ(call(w, bad).get().error().message, "The entry's capabilities must be a list.");

  // The confirmation has now been open for 1500 ms on the manual clock, which is long enough for
  // an Allow to count.
  clock_.advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(rt().answer_message(dialog.id, framework::MessageAnswer::Ok));
  auto answered = result.get();
  ASSERT_TRUE(answered) << answered.error().message;
  // The caller gets the data member of the backend's answer, without the success wrapper around
  // it.
  EXPECT_EQ(*answered, json({{"id", "g-1"}}));
  const std::string request = backend.request().get();
  EXPECT_TRUE(request.starts_with("POST /api/desktop/server-link/access/entries HTTP/1.0\r\n"));
  // The body begins four characters after the start of the blank line. Its keys are sorted, and
  // the organisation name stands beside the entry, not inside it.
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4),
            R"({"entry":{"address":false,"expires_at":"2026-03-01T00:00:00Z",)"
            R"("scopes":["files","excel"],"see":true,"who":{"kind":"user","label":"Ada",)"
            R"("subject":"u-17"}},"org_name":"Acme"})");
  // The flag has to be cleared once the call ends, or every later grant would be turned away as
  // waiting.
  EXPECT_FALSE(shell_->windows->grant_pending);
}

TEST_F(AccessGrantTest, AHastyAllowOrARefusalSavesNothing) {
  rt_.port = 47999;  // nothing may be sent: a request here would fail differently
  auto w = window("main", page(47999));
  struct Case {
    std::chrono::milliseconds open;
    framework::MessageAnswer answer;
  };
  // At 999 ms an Allow is still too early, while the Cancel comes after 5000 ms, so there the
  // answer itself decides and not the time. The second pass also needs the first to have released
  // the pending flag.
  for (const Case c : {Case{std::chrono::milliseconds(999), framework::MessageAnswer::Ok},
                       Case{std::chrono::milliseconds(5000), framework::MessageAnswer::Cancel}}) {
    auto result = call(w, worked_example());
    const auto dialog = open_dialog();
    clock_.advance(c.open);
    ASSERT_TRUE(rt().answer_message(dialog.id, c.answer));
    EXPECT_EQ(result.get().error().message, "Not confirmed. Nothing was granted.");
    EXPECT_FALSE(shell_->windows->grant_pending);
  }
}

TEST_F(AccessGrantTest, RefusesOtherCallersAndAnUnlinkedComputer) {
  rt_.port = 47999;
  const std::string refusal(kServerAccessRefusal);
  // Here the page is the right one and the window label is wrong; the next call has the right
  // label on the wrong page.
  EXPECT_EQ(call(window("docs", page(47999)), worked_example()).get().error().message, refusal);
  auto main = window("main", "http://127.0.0.1:47999/config/advanced-settings");
  EXPECT_EQ(call(main, worked_example()).get().error().message, refusal);
  auto tray = app().try_state<ServerUseTray>();
  // The name is cleared and the window moved to the allowed page, so the caller check passes and
  // the missing organisation is what stops the call.
  tray->shown->status.org_name.reset();
  ASSERT_TRUE(app().run_main_sync([&] { (void)main.navigate(page(47999)); }));
  EXPECT_EQ(call(main, worked_example()).get().error().message,
            "This computer is not connected to an organisation's Corvane.");
  // None of the three refusals got as far as asking the owner.
  EXPECT_TRUE(rt().messages().empty());
}

}  // namespace
}  // namespace corvane::desktop
