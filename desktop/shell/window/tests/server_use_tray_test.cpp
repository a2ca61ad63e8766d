/*
 * Checks the tray's pause entry, tooltip and title as the server-use status changes, and that
 * pause clicks do not overlap. The fixture builds the real tray, adds a voice entry on top and
 * registers the menu as app state, where the code under test finds it. Status updates run on the
 * main thread and finish before the test reads the tray, while pause clicks run their body on a
 * task that the last test holds back with a latch.
 */
#include "corvane/shell/window/server_use_tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include "corvane/framework/tray.h"
#include "corvane/shell/window/tests/shell_ui_fixture.h"
#include "corvane/shell/window/tray_icon.h"

namespace corvane::desktop {
namespace {

// Polls `done` (set by another thread, which the runtime does not watch) for up to 5 s.
bool eventually(const std::function<bool()>& done) {
  // About 5000 sleeps of 1 ms; the check after the loop catches a change made during the last one.
  for (int i = 0; i < 5000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

class ServerUseTrayTest : public testing::ShellUiTest {
 protected:
  void SetUp() override {
    start_app([](const framework::App& app) -> Result<void> {
      auto tray = build_tray_icon(app, {});
      if (!tray) return fail(tray.error());
      // Voice entries sit at the top: the pause item must still land below "Open Corvane".
      auto voice = framework::MenuEntry::item(app, "voice-mute", "Mute", true, std::nullopt);
      if (!voice) return fail(voice.error());
      // Puts the voice entry at index 0 and "Open Corvane" at index 1, which is why the tests look
      // for the pause item at index 2.
      if (auto r = tray->menu.insert(*voice, 0); !r) return r;
      app.manage(ServerUseTray{tray->menu});
      return {};
    });
  }
  bool in_flight() { return app().try_state<ServerUseTray>()->pause_in_flight->load(); }
  // Blocks until the main thread has rebuilt the item, so the captured references stay valid and
  // the tray can be read right after.
  void show(ServerUseStatus status) {
    ASSERT_TRUE(
        app().run_main_sync([&] { build_rerudad_pause_item(app(), status, shell_->log()); }));
  }
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const auto& e : rt().tray("corvane")->menu->items())
      out.push_back(e.id() + ":" + e.text());
    return out;
  }
};

TEST_F(ServerUseTrayTest, PauseItemTooltipAndTitleFollowTheStatus) {
  show({"Acme", std::nullopt, false});
  auto items = entries();
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items[2], "rerudad-pause:Pause Acme's use of this computer");
  EXPECT_EQ(rt().tray("corvane")->tooltip, "Corvane");

  show({"Acme", std::nullopt, true});
  EXPECT_EQ(entries()[2], "rerudad-pause:Resume Acme's use of this computer");
  EXPECT_EQ(rt().tray("corvane")->tooltip, "Paused for Acme");

  // The status holds the organisation, an activity text and the paused flag. Here both the text
  // and the flag are set, and the text wins over "Paused for Acme".
  show({"Acme", "Agent Bo is using this computer", true});
  EXPECT_EQ(rt().tray("corvane")->tooltip, "Agent Bo is using this computer");
  EXPECT_EQ(rt().tray("corvane")->title, "Agent Bo is using this computer");

  // Without an organisation the item goes away, the tooltip returns to its default and the title
  // is cleared.
  show({std::nullopt, std::nullopt, false});
  for (const auto& e : entries()) EXPECT_FALSE(e.starts_with("rerudad-pause")) << e;
  EXPECT_EQ(rt().tray("corvane")->tooltip, "Corvane");
  EXPECT_EQ(rt().tray("corvane")->title, std::nullopt);

  // Shows that the item can come back after removal, at the same place and with the new name.
  show({"Beta", std::nullopt, false});
  EXPECT_EQ(entries()[2], "rerudad-pause:Pause Beta's use of this computer");
}

TEST_F(ServerUseTrayTest, EqualStatusTouchesNothing) {
  show({"Acme", std::nullopt, false});
  ASSERT_TRUE(rt().tray("corvane")->menu);
  // Taken after the first update, so the count must stay the same when an equal status arrives.
  const int redraws = rt().menu_redraws();
  show({"Acme", std::nullopt, false});
  EXPECT_EQ(rt().menu_redraws(), redraws);
  EXPECT_EQ(log_text(), "");
}

TEST_F(ServerUseTrayTest, PauseClicksAreSingleFlight) {
  std::atomic<int> runs{0};
  std::latch release(1);
  // Written on the task's thread and read after the join below, so it needs no lock; runs is
  // atomic because it is polled while the task is alive.
  std::optional<bool> wanted;
  auto body = [&](bool paused, std::optional<std::string> org, std::optional<std::string>) {
    wanted = paused;
    EXPECT_EQ(org, "Acme");
    ++runs;
    release.wait();
  };
  // Without an organisation a click does nothing.
  spawn_rerudad_pause(*shell_, body);
  EXPECT_FALSE(in_flight());

  show({"Acme", std::nullopt, false});
  // The first body waits on the latch and keeps the flag set, so the second click finds a run in
  // flight and is dropped.
  spawn_rerudad_pause(*shell_, body);
  spawn_rerudad_pause(*shell_, body);
  EXPECT_TRUE(eventually([&] { return runs.load() == 1; }));
  // Has to come before the join, which would otherwise wait forever on a body stuck at the latch.
  release.count_down();
  app_tasks(shell_->app)->stop_and_join();
  EXPECT_FALSE(in_flight());
  // Read after the join, when a second run could no longer start unnoticed. The status was not
  // paused, so the click asked for true.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(wanted, true);
}

}  // namespace
}  // namespace corvane::desktop
