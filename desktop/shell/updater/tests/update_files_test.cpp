/*
 * Checks the file side of an update in a temporary folder: naming the staged archive, clearing old
 * ones, and turning a finished download into an archive with its signature. The version becomes
 * part of a file name, so it is checked before a path is built from it. The last test covers the
 * endpoint override, which is read through an environment lookup.
 */
#include "corvane/shell/updater/update_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "corvane/testing/temp_dir.h"

namespace corvane::desktop {
namespace {
namespace fs = std::filesystem;

TEST(UpdateFiles, StagedPathsNeedBoundedSemvers) {
  testing::TempDir dir("update-files");
  // Both kinds of slash become underscores, so a version cannot add a folder to the path; the plus
  // sign stays.
  EXPECT_EQ(staged_archive_name("1.4.0+a/b\\c"), "Corvane-1.4.0+a_b_c.app.tar.gz");
  auto p = staged_update_path(dir.path(), "v2.1.0-rc.1");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, dir / "updates" / "Corvane-v2.1.0-rc.1.app.tar.gz");
  // Path tricks, an empty version and one with only two numbers give no path at all.
  for (const std::string bad : {"../../../etc/x", "2.1.0/../../x", "", "2.1"}) {
    EXPECT_FALSE(staged_update_path(dir.path(), bad).has_value()) << bad;
  }
  // The form is valid, but its 86 characters are over the length limit.
  EXPECT_FALSE(staged_update_path(dir.path(), "2.1.0-" + std::string(80, 'a')).has_value());
}

TEST(UpdateFiles, StaleFilesGoExceptTheKeptVersion) {
  testing::TempDir dir("update-files");
  fs::create_directories(dir / "updates" / "a-folder");
  for (const char* name :
       {"Corvane-2.1.0.app.tar.gz", "Corvane-2.1.0.app.tar.gz.sig",
        "Corvane-2.1.0.app.tar.gz.download", "Corvane-2.0.0.app.tar.gz", "other"}) {
    std::ofstream(dir / "updates" / name) << "x";
  }
  std::vector<std::string> lines;
  // The kept version covers its archive, signature and unfinished download. The two other files go
  // with one log line each, and the folder is left alone.
  remove_stale_staged_updates(dir.path(), std::string("2.1.0"),
                              [&](std::string_view l) { lines.emplace_back(l); });
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "updates")) {
    left.push_back(e.path().filename());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Corvane-2.1.0.app.tar.gz",
                                            "Corvane-2.1.0.app.tar.gz.download",
                                            "Corvane-2.1.0.app.tar.gz.sig", "a-folder"}));
  EXPECT_EQ(lines.size(), 2u);
  // With no version to keep every file goes, and the log callback may be null.
  remove_stale_staged_updates(dir.path(), std::nullopt, nullptr);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "updates"), fs::directory_iterator()), 1);
  // A missing folder is no error.
  remove_stale_staged_updates(dir / "nowhere", std::nullopt, nullptr);
}

TEST(UpdateFiles, StagingMovesTheDownloadAndWritesTheSignature) {
  testing::TempDir dir("update-files");
  fs::create_directories(dir / "updates");
  const fs::path target = dir / "updates" / "Corvane-2.1.0.app.tar.gz";
  // The first pass must replace older files. The second has no source record, which must not be an
  // error, and finds the first pass's results in place.
  for (bool with_record_and_old_files : {true, false}) {
    std::ofstream(target.string() + ".download") << "archive";
    if (with_record_and_old_files) {
      std::ofstream(target.string() + ".download-source") << "u\nv\n";
      std::ofstream(target) << "older";
      std::ofstream(target.string() + ".sig") << "older sig";
    }
    auto r = stage_download("c2ln", target);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, target);
    EXPECT_EQ(dir.read("updates/Corvane-2.1.0.app.tar.gz"), "archive");
    // The signature text is written exactly as given.
    EXPECT_EQ(dir.read("updates/Corvane-2.1.0.app.tar.gz.sig"), "c2ln");
    EXPECT_FALSE(fs::exists(target.string() + ".download"));
    EXPECT_FALSE(fs::exists(target.string() + ".download-source"));
  }
  // Without a finished download beside the target, staging fails.
  EXPECT_FALSE(stage_download("s", dir / "updates" / "missing.tar.gz").has_value());
}

TEST(UpdateFiles, TestEndpointOnlyForTestLaunches) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;
  };
  const std::string kVar = "CORVANE_DESKTOP_TEST_UPDATE_ENDPOINT";
  const Case cases[] = {
      {{{kVar, "http://127.0.0.1:9/f"}}, std::nullopt},
      {{{kVar, " http://127.0.0.1:9/f \n"}, {"CORVANE_DESKTOP_PORT", ""}}, "http://127.0.0.1:9/f"},
      {{{kVar, "  "}, {"CORVANE_DESKTOP_PORT", "1"}}, std::nullopt},
      {{{kVar, "\xff"}, {"CORVANE_DESKTOP_PORT", "1"}}, std::nullopt},
      {{{"CORVANE_DESKTOP_PORT", "1"}}, std::nullopt},
  };
  // The port variable only has to exist, even empty, for the override to count. The address is
  // trimmed, and a blank or invalid UTF-8 value gives none.
  for (const auto& c : cases) {
    auto env = [&](std::string_view k) -> std::optional<std::string> {
      auto it = c.env.find(std::string(k));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(test_update_endpoint(env), c.expected);
  }
}

}  // namespace
}  // namespace corvane::desktop
