/*
 * Checks loading and saving of the settings file, in which the update settings and the zoom share
 * one JSON object. Loading tolerates bad content and falls back to defaults, separately for the
 * two parts. Saving reads the file, changes its own members, keeps the others and puts the result
 * in place by way of a .part file, so a failed save leaves the previous content. Saves from
 * several threads must not undo each other.
 */
#include "corvane/shell/core/desktop_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/testing/temp_dir.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;

// A settings folder whose read() hides the one of the base class and takes no file name.
struct TempDir : corvane::testing::TempDir {
  TempDir() : corvane::testing::TempDir("corvane-settings") {}
  // A test may take the directory's access away; give it back so it can be removed.
  ~TempDir() { ::chmod(path().c_str(), 0700); }
  fs::path file() const { return desktop_settings_path(path()); }
  // The temporary stream is closed at the end of the statement, so the text is complete before the
  // code under test opens the file.
  void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  // Keeps a missing file (nullopt) apart from an empty one (an empty string).
  std::optional<std::string> read() const {
    std::ifstream in(file(), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST(DesktopSettings, LoadForms) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    UpdateSettings want_update;
    double want_zoom;
  };
  const UpdateSettings defaults;
  // A wrong type or a repeated known member discards both update settings, so a valid
  // skippedVersion is lost along with a bad autoUpdate. The zoom is judged on its own: in the case
  // with autoUpdate as text it still loads as 1.5. Numbers outside 0.5 to 2.0 are moved to the
  // nearer limit, and a zoom that is not a number gives 1.0.
  const Case cases[] = {
      {"no file", std::nullopt, defaults, 1.0},
      {"all members",
       R"({"autoUpdate": false, "skippedVersion": "2.0.1", "zoom": 1.25})",
       {false, "2.0.1"},
       1.25},
      {"null skipped version",
       R"({"autoUpdate": false, "skippedVersion": null})",
       {false, {}},
       1.0},
      {"unknown members ignored", R"({"x": [1, {"y": 2}], "autoUpdate": false})", {false, {}}, 1.0},
      {"autoUpdate as text spoils the record",
       R"({"autoUpdate": "false", "skippedVersion": "2.0.1", "zoom": 1.5})", defaults, 1.5},
      {"skippedVersion as a number spoils the record",
       R"({"autoUpdate": false, "skippedVersion": 2})", defaults, 1.0},
      {"autoUpdate twice spoils the record", R"({"autoUpdate": false, "autoUpdate": false})",
       defaults, 1.0},
      {"skippedVersion twice spoils the record",
       R"({"autoUpdate": false, "skippedVersion": "1", "skippedVersion": "2"})", defaults, 1.0},
      {"an unknown member twice is harmless",
       R"({"x": 1, "x": 2, "autoUpdate": false})",
       {false, {}},
       1.0},
      {"nested duplicates are harmless",
       R"({"x": {"autoUpdate": 1, "autoUpdate": 2},
        "autoUpdate": false})",
       {false, {}},
       1.0},
      {"zoom above the range", R"({"zoom": 3.5})", defaults, 2.0},
      {"zoom below the range", R"({"zoom": 0.1})", defaults, 0.5},
      {"zoom as an integer", R"({"zoom": 2})", defaults, 2.0},
      {"zoom as text", R"({"zoom": "1.5"})", defaults, 1.0},
      {"not JSON", "{autoUpdate: false", defaults, 1.0},
      {"not an object", "[1, 2]", defaults, 1.0},
      {"not UTF-8", "{\"autoUpdate\": false, \"x\": \"\xff\"}", defaults, 1.0},
  };
  // A fresh folder for every case keeps the file of one case from standing in for "no file" in the
  // next.
  for (const auto& c : cases) {
    TempDir tmp;
    if (c.file) tmp.write(*c.file);
    EXPECT_EQ(load_update_settings(tmp.path()), c.want_update) << c.name;
    EXPECT_DOUBLE_EQ(load_zoom_setting(tmp.path()), c.want_zoom) << c.name;
  }
}

TEST(DesktopSettings, SavesWriteTheSortedPrettyFormAndKeepOtherMembers) {
  TempDir tmp;
  ASSERT_TRUE(save_update_settings(tmp.path(), {true, std::nullopt}));
  // An absent skipped version is written as null and not left out. The zoom is not added, since
  // this save touches just its own two members.
  EXPECT_EQ(tmp.read(), "{\n  \"autoUpdate\": true,\n  \"skippedVersion\": null\n}");

  TempDir zoom_only;
  ASSERT_TRUE(save_zoom_setting(zoom_only.path(), 1.0));
  // The value keeps its decimal point, so it is read back as a floating point number.
  EXPECT_EQ(zoom_only.read(), "{\n  \"zoom\": 1.0\n}");

  TempDir all;
  // The members are out of order on purpose, and theme is unknown to both saves. The result must
  // be sorted, keep theme, and hold 2.0 for the requested 3.5.
  all.write(R"({"zoom": 1.1, "theme": {"dark": true}, "autoUpdate": true})");
  ASSERT_TRUE(save_update_settings(all.path(), {false, "v2.0.1"}));
  ASSERT_TRUE(save_zoom_setting(all.path(), 3.5));
  EXPECT_EQ(all.read(),
            "{\n  \"autoUpdate\": false,\n  \"skippedVersion\": \"v2.0.1\",\n  \"theme\": {\n"
            "    \"dark\": true\n  },\n  \"zoom\": 2.0\n}");
  EXPECT_FALSE(fs::exists(all.path() / "desktop-settings.json.part"));
}

TEST(DesktopSettings, ZoomSaveLimitsTheValue) {
  // Infinity and NaN are stored as 1.0. Infinity is thus not treated as a very large zoom, which
  // would have given 2.0. JSON has no way to write either of them.
  const std::pair<double, double> cases[] = {
      {1.1, 1.1},
      {3.5, 2.0},
      {0.1, 0.5},
      {std::numeric_limits<double>::quiet_NaN(), 1.0},
      {std::numeric_limits<double>::infinity(), 1.0},
  };
  for (const auto& [given, stored] : cases) {
    TempDir tmp;
    ASSERT_TRUE(save_zoom_setting(tmp.path(), given));
    const auto doc = nlohmann::json::parse(*tmp.read());
    ASSERT_TRUE(doc["zoom"].is_number_float()) << given;
    EXPECT_DOUBLE_EQ(doc["zoom"].get<double>(), stored) << given;
    EXPECT_DOUBLE_EQ(load_zoom_setting(tmp.path()), stored);
  }
}

// Text that can be read but is not a JSON object holds no members worth keeping, so the save
// starts from an empty object. The content is written again before the second save, because the
// first has already replaced it.
TEST(DesktopSettings, FileThatIsNotAnObjectIsReplacedByEitherSave) {
  for (const char* content : {"not json", "[1]", "", "{\"a\": 1"}) {
    TempDir tmp;
    tmp.write(content);
    ASSERT_TRUE(save_update_settings(tmp.path(), {false, std::nullopt})) << content;
    EXPECT_EQ(tmp.read(), "{\n  \"autoUpdate\": false,\n  \"skippedVersion\": null\n}");
    tmp.write(content);
    ASSERT_TRUE(save_zoom_setting(tmp.path(), 1.5)) << content;
    EXPECT_EQ(tmp.read(), "{\n  \"zoom\": 1.5\n}");
  }
}

// The counterpart of the previous test: when the file cannot be read as text at all, a save must
// return an error and leave the file as it was, since replacing it would destroy settings that it
// never saw.
TEST(DesktopSettings, UnreadableFileIsLeftAloneAndReported) {
  // Bytes that are not UTF-8 text, and a folder where the file should be.
  TempDir tmp;
  const std::string not_utf8 = "{\"autoUpdate\": false, \"x\": \"\xff\"}";
  tmp.write(not_utf8);
  auto update = save_update_settings(tmp.path(), {true, std::nullopt});
  ASSERT_FALSE(update);
  EXPECT_NE(update.error().message.find("UTF-8"), std::string::npos) << update.error().message;
  EXPECT_FALSE(save_zoom_setting(tmp.path(), 1.5));
  EXPECT_EQ(tmp.read(), not_utf8);

  TempDir dir_in_place;
  fs::create_directory(dir_in_place.file());
  // A child folder makes the directory non-empty and shows afterwards that the save did not clear
  // it away.
  fs::create_directory(dir_in_place.file() / "keep");
  EXPECT_FALSE(save_update_settings(dir_in_place.path(), {}));
  EXPECT_FALSE(save_zoom_setting(dir_in_place.path(), 1.5));
  EXPECT_TRUE(fs::is_directory(dir_in_place.file() / "keep"));

  // Permission bits do not stop root from reading, so without this condition the two saves would
  // succeed when the tests run as root.
  if (::geteuid() != 0) {  // root reads anything
    TempDir no_access;
    no_access.write(R"({"zoom": 1.5, "keep": 1})");
    ::chmod(no_access.file().c_str(), 0);
    // The folder itself is still writable, so a replacement would be possible; the save has to
    // fail because it could not read the old members.
    EXPECT_FALSE(save_update_settings(no_access.path(), {}));
    EXPECT_FALSE(save_zoom_setting(no_access.path(), 1.0));
    ::chmod(no_access.file().c_str(), 0600);
    EXPECT_EQ(no_access.read(), R"({"zoom": 1.5, "keep": 1})");
  }
}

// The new text goes to the .part name first, so a failure there happens before the real file is
// touched.
TEST(DesktopSettings, FailedWriteKeepsThePreviousFile) {
  // A folder where the temporary file must go makes the write fail, even for root.
  TempDir tmp;
  tmp.write(R"({"zoom": 1.5})");
  fs::create_directory(tmp.path() / "desktop-settings.json.part");
  EXPECT_FALSE(save_update_settings(tmp.path(), {false, std::nullopt}));
  EXPECT_FALSE(save_zoom_setting(tmp.path(), 1.0));
  EXPECT_EQ(tmp.read(), R"({"zoom": 1.5})");
}

// A .part file left by an interrupted save plays no part in loading. The next save writes over it,
// and afterwards the name is gone again.
TEST(DesktopSettings, LeftoverPartFileIsIgnoredAndOverwritten) {
  TempDir tmp;
  tmp.write(R"({"zoom": 1.5})");
  std::ofstream(tmp.path() / "desktop-settings.json.part") << "garbage";
  EXPECT_DOUBLE_EQ(load_zoom_setting(tmp.path()), 1.5);
  ASSERT_TRUE(save_zoom_setting(tmp.path(), 1.25));
  EXPECT_DOUBLE_EQ(load_zoom_setting(tmp.path()), 1.25);
  EXPECT_FALSE(fs::exists(tmp.path() / "desktop-settings.json.part"));
}

// A save reads the whole file and writes it back, so two overlapping saves could each restore the
// other's old member. Eight threads do 50 saves apiece, half for the zoom and half for the update
// settings. Each kind repeats the same values, so the expected end state does not depend on which
// thread finishes last.
TEST(DesktopSettings, ConcurrentSavesKeepEachOthersChanges) {
  TempDir tmp;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 50; ++n) ASSERT_TRUE(save_zoom_setting(tmp.path(), 1.5));
    });
    threads.emplace_back([&] {
      for (int n = 0; n < 50; ++n) ASSERT_TRUE(save_update_settings(tmp.path(), {false, "3.0"}));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_DOUBLE_EQ(load_zoom_setting(tmp.path()), 1.5);
  EXPECT_EQ(load_update_settings(tmp.path()), (UpdateSettings{false, "3.0"}));
}

TEST(DesktopSettings, VersionSkipping) {
  struct Case {
    UpdateSettings settings;
    const char* offered;
    bool manual;
    int want;
  };
  const Case cases[] = {
      {{true, " v2.0.1 "}, "2.0.1", false, 2},    {{false, " v2.0.1 "}, "2.0.1", false, 2},
      {{true, " v2.0.1 "}, "2.0.1", true, 0},     {{false, " v2.0.1 "}, "2.0.1", true, 1},
      {{true, "VV2.0.1"}, "v2.0.1", false, 2},    {{true, "2.0.1"}, "2.0.1.0", false, 0},
      {{false, "2.0.1"}, "2.0.1-beta", false, 1}, {{true, std::nullopt}, "2.0.1", false, 0},
      {{false, std::nullopt}, "2.0.1", false, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_version_skipped(c.settings, c.offered, c.manual), c.want)
        << c.settings.skipped_version.value_or("<none>") << " vs " << c.offered;
}

}  // namespace
}  // namespace corvane::desktop
