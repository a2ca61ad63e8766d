/*
 * Tests the picker function that opens the framework's dialog, inside a running test app. The
 * picker blocks until its dialog is answered, so it runs on a worker while the test thread waits
 * for the dialog to appear, answers it and collects the result. The last test starts the app
 * without the dialog plugin and expects a failure.
 */
#include <gtest/gtest.h>

#include <future>

#include "corvane/framework/dialog.h"
#include "corvane/shell/computer_use/app_picker.h"
#include "corvane/shell/window/tests/shell_ui_fixture.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using Files = std::optional<std::vector<fs::path>>;

class DialogPickerTest : public testing::ShellUiTest {
 protected:
  void SetUp() override {
    start_app({}, [](framework::AppBuilder& b) { b.plugin(framework::dialog_plugin()); });
  }
  // Opens the picker's dialog on a worker, as the command does, and answers it with `answer`.
  Result<Files> pick_and_answer(Files answer) {
    auto worker = std::async(std::launch::async,
                             [app = app()] { return dialog_picker(app)(app_picker_dialog()); });
    auto unanswered = [&] {
      // Earlier dialogs stay in the list after their answer, so the newest must also be
      // unanswered. Otherwise the second pick of a test could find the first one's dialog.
      auto all = rt().file_dialogs();
      return !all.empty() && !all.back().answered;
    };
    EXPECT_TRUE(rt().wait_until(unanswered));
    auto open = rt().file_dialogs().back();
    EXPECT_EQ(open.dialog.title, "Choose apps Corvane may control");
    EXPECT_TRUE(open.dialog.multiple);
    auto answered = rt().answer_file_dialog(open.id, answer);
    EXPECT_TRUE(answered) << answered.error().message;
    // Leaving early still waits for the worker, because the destructor of a future from std::async
    // blocks until its function has ended.
    if (!answered || worker.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      return fail("the dialog was not answered");
    }
    return worker.get();
  }
};

TEST_F(DialogPickerTest, TheFrameworksDialogAnswersThePickedFilesOrACancel) {
  auto picked = pick_and_answer(std::vector<fs::path>{"/Apps/Notes.app", "/Apps/Mail.app"});
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, Files(std::vector<fs::path>{"/Apps/Notes.app", "/Apps/Mail.app"}));
  auto cancelled = pick_and_answer(std::nullopt);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, std::nullopt);
}

TEST_F(DialogPickerTest, WithoutTheDialogPluginThePickFails) {
  // SetUp already started an app with the plugin, so that one is ended before another starts
  // without it.
  running_.reset();
  start_app();
  EXPECT_FALSE(dialog_picker(app())(app_picker_dialog()));
}

}  // namespace
}  // namespace corvane::desktop
