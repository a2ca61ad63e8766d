/*
 * Checks the zoom steps, the stored zoom factor, and how both reach the windows. next_zoom_level
 * and store_zoom_level are tested on plain values. The app tests then follow set_zoom through the
 * open windows, the settings file and the log, and check that the page-load hook gives a newly
 * loaded page the stored factor and the script for the zoom-in key.
 */
#include "corvane/shell/window/zoom.h"

#include <gtest/gtest.h>

#include <cmath>

#include "corvane/framework/webview_window.h"
#include "corvane/shell/core/desktop_settings.h"
#include "corvane/shell/window/tests/shell_ui_fixture.h"

namespace corvane::desktop {
namespace {

TEST(ZoomTest, StepsAndClamping) {
  struct Case {
    double from;
    ZoomChange change;
    double to;
  };
  // A factor between two steps moves to the neighbour in the wanted direction: 1.06 goes to 1.1 or
  // 1.0. One very close to a step counts as that step, so 1.004 goes out to 0.9, not 1.0. 3.0 is
  // first limited to 2.0 and then steps out to 1.75, and NaN counts as 1.0.
  const Case cases[] = {
      {1.0, ZoomChange::In, 1.1},   {1.0, ZoomChange::Out, 0.9},
      {0.67, ZoomChange::In, 0.75}, {2.0, ZoomChange::In, 2.0},
      {0.5, ZoomChange::Out, 0.5},  {1.06, ZoomChange::In, 1.1},
      {1.06, ZoomChange::Out, 1.0}, {1.004, ZoomChange::Out, 0.9},
      {1.004, ZoomChange::In, 1.1}, {3.0, ZoomChange::Out, 1.75},
      {NAN, ZoomChange::In, 1.1},   {1.25, ZoomChange::ActualSize, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(next_zoom_level(c.from, c.change), c.to) << c.from;
  }
  WindowState windows;
  // Finite values are limited to 0.5 to 2.0. Infinity becomes 1.0 and not the upper limit, as NaN
  // does.
  for (auto [in, stored] :
       {std::pair{3.5, 2.0}, {0.2, 0.5}, {NAN, 1.0}, {INFINITY, 1.0}, {1.25, 1.25}}) {
    store_zoom_level(windows, in);
    EXPECT_DOUBLE_EQ(current_zoom_level(windows), stored) << in;
  }
}

class ZoomAppTest : public testing::ShellUiTest {};

TEST_F(ZoomAppTest, SetZoomAppliesSavesAndLogs) {
  start_app([](const framework::App& app) -> Result<void> {
    for (const char* label : {"main", "docs"}) {
      auto w = framework::WebviewWindowBuilder(app, label, "about:blank").build();
      if (!w) return fail(w.error());
    }
    return {};
  });
  // One call must change both windows, not just the main one, starting from the default factor
  // 1.0.
  set_zoom(app(), dir_.path(), ZoomChange::In, shell_->log());
  EXPECT_DOUBLE_EQ(rt().window("main")->zoom, 1.1);
  EXPECT_DOUBLE_EQ(rt().window("docs")->zoom, 1.1);
  EXPECT_DOUBLE_EQ(load_zoom_setting(dir_.path()), 1.1);
  EXPECT_NE(log_text().find("zoom: 110%"), std::string::npos);

  set_zoom(app(), dir_.path(), ZoomChange::ActualSize, shell_->log());
  EXPECT_NE(log_text().find("zoom: 100%"), std::string::npos);
  EXPECT_DOUBLE_EQ(load_zoom_setting(dir_.path()), 1.0);

  // A settings file that cannot be written is logged; the new factor stays.
  std::filesystem::create_directories(desktop_settings_path(dir_.path()).string() + ".part");
  // The directory made above occupies the ".part" path, so the save fails. The step from 1.0 to
  // 0.9 must hold in memory all the same.
  set_zoom(app(), dir_.path(), ZoomChange::Out, shell_->log());
  EXPECT_NE(log_text().find("zoom not saved: "), std::string::npos);
  EXPECT_DOUBLE_EQ(current_zoom_level(*shell_->windows), 0.9);
}

TEST_F(ZoomAppTest, PageLoadHookReappliesAndInjectsOnce) {
  start_app({}, [](framework::AppBuilder& b) { b.on_page_load(zoom_plus_page_script); });
  // Stored without touching a window, so the 1.25 seen below must have come from the stored
  // factor.
  store_zoom_level(*shell_->windows, 1.25);
  ASSERT_TRUE(framework::WebviewWindowBuilder(app(), "main", "about:blank").build());
  ASSERT_TRUE(rt().inject_page_load("main", "about:blank", framework::PageLoadEvent::Started));
  EXPECT_DOUBLE_EQ(rt().window("main")->zoom, 1.25);
  ASSERT_TRUE(rt().inject_page_load("main", "about:blank", framework::PageLoadEvent::Finished));
  const auto evals = rt().window("main")->evals;
  // One script after both load events: the hook must not inject it at the start and again at the
  // end.
  ASSERT_EQ(evals.size(), 1u);
  EXPECT_EQ(evals[0], kZoomPlusPageScript);
  EXPECT_NE(evals[0].find("__corvaneZoomPlusTop"), std::string::npos);
  EXPECT_NE(evals[0].find("zoom_in_shortcut"), std::string::npos);
}

}  // namespace
}  // namespace corvane::desktop
