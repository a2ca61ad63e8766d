/*
 * Runs the app picker with a dialog that answers at once and a shell script in place of the
 * property-list tool, so neither a window nor real app bundles are needed. The dialog stub notes
 * what it was asked to show and hands back the paths of the test; the picker then asks the script
 * for an identifier per path. The tests compare the returned apps or the error text, and also the
 * choice record that the picker writes to. The manual clock stands still, so the stored moment can
 * be compared exactly.
 */
#include "corvane/shell/computer_use/app_picker.h"

#include <gtest/gtest.h>

#include <fstream>

#include "corvane/testing/temp_dir.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using Files = std::optional<std::vector<fs::path>>;

// A property-list tool written as a small script: it answers by the app's folder name.
class AppPickerTest : public ::testing::Test {
 protected:
  AppPickerTest() : dir_("picker") {
    tool_ = dir_ / "plist-tool";
    // Arguments other than the expected command end the script with 9, so a changed command line
    // shows up as a failed pick. The patterns are tried from top to bottom, so the special names
    // must stay above the general one. For /Apps/Notes.app/Contents/Info.plist, n becomes
    // /Apps/Notes, then Notes, and the script prints com.example.Notes with two leading blanks and
    // a line end.
    std::ofstream(tool_)
        << "#!/bin/sh\n"
           "[ \"$1\" = -c ] && [ \"$2\" = 'Print :CFBundleIdentifier' ] || exit 9\n"
           "case \"$3\" in\n"
           "  */Fail.app/Contents/Info.plist) exit 1 ;;\n"
           "  */Latin.app/Contents/Info.plist) printf 'com.\\377x\\n' ;;\n"
           "  */X*.app/Contents/Info.plist) printf 'com.example.x' ;;\n"
           "  */Hang.app/Contents/Info.plist) while :; do :; done ;;\n"
           "  */Flood.app/Contents/Info.plist) while :; do printf x; done ;;\n"
           "  */Contents/Info.plist) n=${3%.app/Contents/Info.plist}; "
           "printf '  com.example.%s\\n' \"${n##*/}\" ;;\n"
           "  *) exit 8 ;;\n"
           "esac\n";
    // The unnamed stream above closes at the end of its statement, so the script is complete and
    // no longer open for writing here. Without the execute bit it could not be started as a
    // program.
    fs::permissions(tool_, fs::perms::owner_all);
  }

  // No value in `files` plays a cancelled dialog. The clock and the record belong to the fixture,
  // so a test can inspect them after the local `deps` is gone, and `tool_` is read on each call,
  // so a test may point it elsewhere first.
  Result<std::vector<ApprovedApp>> pick(Files files) {
    AppPickerDeps deps;
    deps.pick_files = [files, this](const framework::FileDialog& d) -> Result<Files> {
      shown_.push_back(d);
      return files;
    };
    deps.plist_tool = tool_;
    // Hang.app loops without output and Flood.app prints without end, so those two cases finish
    // only because of these limits.
    deps.tool_limits = {std::chrono::milliseconds(1500), 4096};
    deps.clock = &clock_;
    deps.choice = &choice_;
    return run_app_picker(deps, "/chat/a/thread/b");
  }

  // A pick that succeeds becomes "(picked)", so a missing failure shows as a plain text mismatch
  // instead of an access to an error that is not there.
  std::string failure(Files files) {
    auto r = pick(std::move(files));
    return r ? "(picked)" : r.error().message;
  }

  corvane::testing::TempDir dir_;
  fs::path tool_;
  ManualClock clock_;
  RecentAppChoice choice_;
  std::vector<framework::FileDialog> shown_;
};

TEST_F(AppPickerTest, ReadsEachIdentityAndStoresThePick) {
  auto apps = pick(std::vector<fs::path>{"/Apps/Notes.app", "/Apps/Mail.app"});
  ASSERT_TRUE(apps) << apps.error().message;
  // The tool's blanks and trailing line end are not part of the identifier.
  const std::vector<ApprovedApp> want = {{"com.example.Notes", "Notes"},
                                         {"com.example.Mail", "Mail"}};
  EXPECT_EQ(*apps, want);
  // The outer result says whether the record could be read, the optional inside whether it holds a
  // choice; the star removes only the outer layer.
  auto stored = *choice_.read();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (AppChoice{want, "/chat/a/thread/b", clock_.now()}));

  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].title, "Choose apps Corvane may control");
  EXPECT_EQ(shown_[0].start_folder, fs::path("/System/Applications"));
  ASSERT_EQ(shown_[0].filters.size(), 1u);
  EXPECT_EQ(shown_[0].filters[0].name, "Applications");
  EXPECT_EQ(shown_[0].filters[0].extensions, std::vector<std::string>{"app"});
  EXPECT_TRUE(shown_[0].multiple);
  EXPECT_TRUE(shown_[0].without_parent);
}

// The suffix check is case-sensitive and wants a name before it, so Notes.APP and a bare .app both
// fail. Latin.app makes the tool print the byte 0xFF, which is not valid UTF-8. For the name with
// the byte 0xE9 the script prints a proper identifier, so that only the name is at fault.
TEST_F(AppPickerTest, EntryChecksEndThePickWithTheirText) {
  const struct {
    const char* file;
    std::string text;
  } cases[] = {
      {"/Apps/Notes.APP", "Choose an application ending in .app."},
      {"/Apps/Notes.app.zip", "Choose an application ending in .app."},
      {"/Apps/.app", "Choose an application ending in .app."},
      {"/Apps/Notes", "Choose an application ending in .app."},
      {"/Apps/Fail.app", "That application has no readable bundle identity."},
      {"/Apps/Latin.app", "That application's identity is invalid."},
      {"/Apps/X\xe9.app", "That application's name is invalid."},
      {"/Apps/Hang.app", "Cannot read that application's identity."},
      {"/Apps/Flood.app", "Cannot read that application's identity."},
  };
  for (const auto& c : cases) {
    const AppChoice before{{{"x.y", "X"}}, "/p", clock_.now()};
    ASSERT_TRUE(choice_.replace(before));
    EXPECT_EQ(failure(std::vector<fs::path>{c.file}), c.text) << c.file;
    // A failed pick stores nothing (the command emptied the record before the dialog).
    EXPECT_EQ(*choice_.read(), before) << c.file;
  }
}

// The path exists on macOS, so the test is skipped there. Elsewhere the program cannot be started,
// which gives the same text as a tool that hangs or floods.
TEST_F(AppPickerTest, AMissingToolCannotReadAnyIdentity) {
  tool_ = "/usr/libexec/PlistBuddy";
  if (fs::exists(tool_)) GTEST_SKIP() << "a program is installed at the tool's fixed path";
  EXPECT_EQ(failure(std::vector<fs::path>{"/Apps/Notes.app"}),
            "Cannot read that application's identity.");
}

TEST_F(AppPickerTest, TheThirdOfFiveFailingStopsThePick) {
  tool_ = dir_ / "counting-tool";
  // Counts its runs, so the test sees that entries after the failing one are not read.
  std::ofstream(tool_) << "#!/bin/sh\nprintf x >> '" << (dir_ / "runs").string()
                       << "'\ncase \"$3\" in */Fail.app/*) exit 3 ;; esac\nprintf ok.app\n";
  fs::permissions(tool_, fs::perms::owner_all);
  EXPECT_EQ(
      failure(std::vector<fs::path>{"/A/a.app", "/A/b.app", "/A/Fail.app", "/A/d.app", "/A/e.app"}),
      "That application has no readable bundle identity.");
  // The script adds its x before it looks at the path, so the failing run counts too: a, b and
  // Fail make three, and reading d and e as well would have made five.
  EXPECT_EQ(dir_.read("runs"), "xxx");
  EXPECT_EQ(*choice_.read(), std::nullopt);
}

TEST_F(AppPickerTest, SixteenAppsPassSeventeenAreRefusedWhole) {
  std::vector<fs::path> files;
  for (int i = 0; i < 17; ++i) files.push_back("/Apps/App" + std::to_string(i) + ".app");
  EXPECT_EQ(failure(files), "Choose at most sixteen apps.");
  EXPECT_EQ(*choice_.read(), std::nullopt);
  // Removes App16 and leaves App0 to App15, which is why the last identity below is
  // com.example.App15.
  files.pop_back();
  auto apps = pick(files);
  ASSERT_TRUE(apps);
  EXPECT_EQ(apps->size(), 16u);
  EXPECT_EQ(apps->back(), (ApprovedApp{"com.example.App15", "App15"}));
}

// A cancelled dialog has no list and an emptied one has a list without entries. Both succeed with
// no apps and clear the earlier choice, whereas a failed entry leaves the record as it was.
TEST_F(AppPickerTest, CancelledOrEmptyDialogStoresNothing) {
  for (const Files& files : {Files(), Files(std::vector<fs::path>{})}) {
    ASSERT_TRUE(choice_.replace(AppChoice{{{"x.y", "X"}}, "/p", clock_.now()}));
    auto apps = pick(files);
    ASSERT_TRUE(apps);
    EXPECT_TRUE(apps->empty());
    EXPECT_EQ(*choice_.read(), std::nullopt);
  }
}

// The dialog fails before any path is known, so no tool is set. Its own text "gone" is replaced by
// the fixed one.
TEST_F(AppPickerTest, ADialogThatCannotBeShownIsAnUnexpectedClose) {
  AppPickerDeps deps;
  deps.pick_files = [](const framework::FileDialog&) -> Result<Files> { return fail("gone"); };
  deps.clock = &clock_;
  deps.choice = &choice_;
  auto r = run_app_picker(deps, "/p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The app picker closed unexpectedly.");
}

}  // namespace
}  // namespace corvane::desktop
