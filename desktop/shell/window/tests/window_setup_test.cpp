/*
 * Checks how the main window gets its size, place and launch flags, and what closing it does. The
 * pure parts come first: compute_window_fit, the log line, the parsing of a test frame and the
 * flags read from the environment. The app tests then call build_main_window on a test runtime
 * with set monitors and chrome, and look at the window's state and the log. They also send close
 * requests, with and without a tray to return from.
 */
#include "corvane/shell/window/window_setup.h"

#include <gtest/gtest.h>

#include "corvane/shell/window/tests/shell_ui_fixture.h"
#include "corvane/shell/window/window_fit.h"

namespace corvane::desktop {
namespace {

using framework::PhysicalSize;

TEST(WindowFitTest, FitsTheWindowToTheWorkArea) {
  struct Case {
    Area work;
    double scale;
    PhysicalSize client, outer;
    WindowFit fit;
  };
  // In the first case the chrome is 1456 - 1440 = 16 by 959 - 920 = 39, so x is (1920 - 1456) / 2
  // = 232 and y is (1040 - 959) / 2 = 40.5. In the second, 1280 - 16 = 1264 and 680 - 39 = 641 are
  // left for the content, and the scaled minimum of 1500 × 1020 is cut to the same size.
  const Case cases[] = {
      // Fits: keeps its size, minimum 1000 × 680, centred (40.5 from the top).
      {{0, 0, 1920, 1040}, 1, {1440, 920}, {1456, 959}, {{1440, 920}, {1000, 680}, {232, 40.5}}},
      // Too big at 1.5: shrinks to the work area, the minimum is capped, pinned to the corner.
      {{0, 0, 1280, 680}, 1.5, {2160, 1380}, {2176, 1419}, {{1264, 641}, {1264, 641}, {0, 0}}},
      // A work area off the origin moves the position with it.
      {{100, 50, 1920, 1040}, 1, {1440, 920}, {1456, 959}, {{1440, 920}, {1000, 680}, {332, 90.5}}},
      // Outer smaller than client: no chrome.
      {{0, 0, 800, 600}, 1, {1000, 700}, {900, 600}, {{800, 600}, {800, 600}, {0, 0}}},
  };
  for (const Case& c : cases) {
    const WindowFit fit = compute_window_fit(c.work, c.scale, c.client, c.outer);
    EXPECT_EQ(fit.inner, c.fit.inner);
    EXPECT_EQ(fit.min, c.fit.min);
    EXPECT_EQ(fit.position, c.fit.position);
  }
  // The scale is printed as plain "1", while the other numbers carry a decimal place.
  EXPECT_EQ(window_fit_line({0, 0, 1920, 1040}, {16, 39},
                            compute_window_fit({0, 0, 1920, 1040}, 1, {1440, 920}, {1456, 959}), 1),
            "window fit: work area Area { x: 0.0, y: 0.0, width: 1920.0, height: 1040.0 }, chrome "
            "(16.0, 39.0) -> WindowFit { inner: (1440.0, 920.0), min: (1000.0, 680.0), position: "
            "(232.0, 40.5) } (physical px, scale 1)");
}

TEST(WindowFitTest, TestFrameParsing) {
  // Spaces around a number are allowed, and so are negative positions, fractions and exponents
  // such as 1e3.
  EXPECT_EQ(parse_test_window_frame(" 10 , 20 ,800, 600 "), (TestWindowFrame{10, 20, 800, 600}));
  EXPECT_EQ(parse_test_window_frame("-5,0.5,1e3,2"), (TestWindowFrame{-5, 0.5, 1000, 2}));
  // Exactly four numbers are needed, and width and height must be above zero; a trailing comma is
  // an error as well.
  for (const char* bad :
       {"10,20,800", "10,20,0,600", "10,20,800,600,", "x,20,800,600", "", "10,20,800,-1"}) {
    EXPECT_FALSE(parse_test_window_frame(bad)) << bad;
  }
}

TEST(WindowFitTest, LaunchFlagsFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    bool focused, visible, frame;
  };
  // The hidden flag counts by being present, even when empty, but has no effect without the port
  // variable, whose value may be junk. With the port and a readable frame both set, the window is
  // visible although the hidden flag is there. An unreadable frame is treated as no frame.
  const Case cases[] = {
      {{}, true, true, false},
      {{{"CORVANE_DESKTOP_HIDDEN", ""}}, true, true, false},
      {{{"CORVANE_DESKTOP_PORT", "junk"}, {"CORVANE_DESKTOP_HIDDEN", ""}}, false, false, false},
      {{{"CORVANE_DESKTOP_PORT", "1"},
        {"CORVANE_DESKTOP_HIDDEN", "1"},
        {"CORVANE_DESKTOP_TEST_WINDOW_FRAME", "1,2,3,4"}},
       false,
       true,
       true},
      {{{"CORVANE_DESKTOP_TEST_WINDOW_FRAME", "1,2,3"}}, true, true, false},
  };
  for (const Case& c : cases) {
    // The lookup is passed in as a function, so the cases can use a map and leave the process
    // environment alone.
    const auto launch = main_window_launch([&](std::string_view k) -> std::optional<std::string> {
      // The map's default comparison takes std::string keys, so the string_view has to be
      // converted first.
      auto it = c.env.find(std::string(k));
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(launch.focused, c.focused);
    EXPECT_EQ(launch.visible, c.visible);
    EXPECT_EQ(launch.frame.has_value(), c.frame);
  }
}

class MainWindowSetupTest : public testing::ShellUiTest {};

TEST_F(MainWindowSetupTest, BuildsFitsAndHidesOnClose) {
  start_app([this](const framework::App& app) -> Result<void> {
    // Monitors and chrome must be set before build_main_window, because the fit reads them while
    // the window is being built. The work area is 40 pixels lower than the monitor, and the fit
    // goes by the work area.
    runtime_->set_monitors({{"m", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1040}}, 1.0}});
    runtime_->set_chrome({16, 39});
    auto w = build_main_window(app, {}, {}, shell_->log());
    if (!w) return fail(w.error());
    return {};
  });
  auto main = rt().window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->title, "Corvane");
  EXPECT_EQ(main->inner_size, (PhysicalSize{1440, 920}));
  EXPECT_EQ(main->min_size, (PhysicalSize{1000, 680}));
  // The computed y of 40.5 is rounded half away from zero, to 41.
  EXPECT_EQ(main->position, (framework::PhysicalPosition{232, 41}));
  EXPECT_FALSE(main->drag_drop_handler);
  EXPECT_EQ(main->background, (framework::Rgba{23, 23, 23, 255}));
  EXPECT_NE(log_text().find("window fit: work area Area { x: 0.0"), std::string::npos);

  ASSERT_TRUE(rt().inject_close_request("main"));
  main = rt().window("main");
  ASSERT_TRUE(main);
  // The close request is turned into hiding: the window object stays alive, so it can be shown
  // again below.
  EXPECT_TRUE(main->alive);
  EXPECT_FALSE(main->visible);
  EXPECT_NE(log_text().find("main window closed: hidden, Corvane keeps running in the tray"),
            std::string::npos);

  // A second bring-forward while one runs does nothing; the first logs once.
  bring_main_window_forward(*shell_, "a second launch", false);
  EXPECT_TRUE(rt().window("main")->visible);
  EXPECT_NE(log_text().find("main window brought forward for a second launch; focused: "),
            std::string::npos);
}

// With no tray to come back from, closing the window ends the program instead of leaving it
// running out of reach.
TEST_F(MainWindowSetupTest, ClosingQuitsWhenTheDesktopShowsNoTray) {
  start_app([this](const framework::App& app) -> Result<void> {
    auto w = build_main_window(app, {}, {}, shell_->log());
    if (!w) return fail(w.error());
    return {};
  });
  // Switched off after the window is built, so the close handler must ask for the tray at the
  // moment of closing.
  rt().set_tray_host_available(false);
  ASSERT_TRUE(rt().inject_close_request("main"));
  // Waits for the loop to end, with a limit so that a missing quit fails the test and does not
  // hang it.
  EXPECT_TRUE(rt().wait_until([&] { return rt().loop_ended(); }, std::chrono::seconds(5)));
  EXPECT_NE(log_text().find("main window closed and this desktop shows no tray: quitting"),
            std::string::npos)
      << log_text();
}

TEST_F(MainWindowSetupTest, AcceptedTestFrameSkipsTheFit) {
  start_app([this](const framework::App& app) -> Result<void> {
    MainWindowLaunch launch;
    launch.focused = false;
    launch.frame = TestWindowFrame{10, 20, 800, 600};
    auto w = build_main_window(app, launch, {}, shell_->log());
    if (!w) return fail(w.error());
    return {};
  });
  auto main = rt().window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->inner_size, (PhysicalSize{800, 600}));
  // The missing log line shows that the fit did not run, so nothing replaced the 800 × 600 given
  // by the frame.
  EXPECT_EQ(log_text().find("window fit"), std::string::npos);
}

}  // namespace
}  // namespace corvane::desktop
