/*
 * Tests the text and the files that desktop_entry.h produces: quoting of Exec lines, the autostart
 * entry and the URL scheme handler entry. The quoting tests work on strings alone, while the
 * fixture's tests write real entries below a temporary root that stands in for the user's config
 * and data directories. A last test checks that making a GTK runtime without a display returns an
 * error.
 */
#include "corvane/framework/gtk/desktop_entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane/framework/gtk/gtk_runtime.h"

namespace corvane::framework::gtk {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DesktopEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs and tests apart, so parallel processes do not delete each
    // other's files.
    root_ = fs::temp_directory_path() /
            ("corvane-entry-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same process id may have left a directory behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST(DesktopExecValue, QuotesWhatTheEntryRulesReserve) {
  struct Case {
    std::vector<std::string> argv;
    const char* exec;
  };
  // Two layers of escaping meet here. Quoting turns `"` into `\"`, and the entry file's string
  // rules then double the backslash, giving `\\"`; a single backslash therefore ends up as four. A
  // percent sign is doubled because it starts a field code such as %u.
  const Case cases[] = {
      {{"/opt/corvane/corvane-desktop"}, "/opt/corvane/corvane-desktop"},
      {{"/opt/My Apps/corvane", "--hidden"}, R"("/opt/My Apps/corvane" --hidden)"},
      {{"/bin/x", "50%"}, R"(/bin/x "50%%")"},
      {{"/bin/x", "a\"b$c`d\\e"}, R"(/bin/x "a\\"b\\$c\\`d\\\\e")"},
      {{"/bin/x", ""}, R"(/bin/x "")"},
      {{"/bin/x", "k=v;rm"}, R"(/bin/x "k=v;rm")"},
  };
  for (const Case& c : cases) {
    auto exec = desktop_exec_value(c.argv);
    // ASSERT rather than EXPECT, since the next line dereferences the result.
    ASSERT_TRUE(exec.has_value()) << c.exec;
    EXPECT_EQ(*exec, c.exec);
  }
}

TEST(DesktopExecValue, RefusesWhatNoExecLineCanCarry) {
  EXPECT_FALSE(desktop_exec_value({}).has_value());
  // A line break would end the Exec key and start a key of the caller's choosing.
  auto r = desktop_exec_value({"/bin/x", "a\nHidden=true"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("line break"), std::string::npos);
}

TEST_F(DesktopEntryTest, AutostartEntryComesAndGoes) {
  auto path = autostart_entry_path("ai.tarnwell.desktop");
  ASSERT_TRUE(path.has_value()) << path.error().message;
  // The identifier already ends in ".desktop" and the file suffix is added all the same, hence the
  // doubled ending.
  EXPECT_EQ(*path, root_ / "config" / "autostart" / "ai.tarnwell.desktop.desktop");
  EXPECT_EQ(autostart_entry_enabled(*path), false);
  ASSERT_TRUE(set_autostart_entry(*path, "Corvane", {"/opt/c d/corvane", "--minimized"}, true));
  EXPECT_EQ(autostart_entry_enabled(*path), true);
  std::string text = slurp(*path);
  // The line breaks on both sides pin the match to a whole line of the entry.
  EXPECT_NE(text.find("\nExec=\"/opt/c d/corvane\" --minimized\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Corvane\n"), std::string::npos);
  ASSERT_TRUE(set_autostart_entry(*path, "Corvane", {"/opt/corvane"}, false));
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_EQ(autostart_entry_enabled(*path), false);
  // Switched off by the desktop's own settings.
  fs::create_directories(path->parent_path());
  // The file exists and has an Exec line, so Hidden=true alone must make it read as disabled.
  std::ofstream(*path) << "[Desktop Entry]\nExec=x\nHidden=true\n";
  EXPECT_EQ(autostart_entry_enabled(*path), false);
}

TEST_F(DesktopEntryTest, SchemeHandlerEntryNamesTheScheme) {
  auto path = register_url_scheme_handler("ai.tarnwell.desktop", "Corvane", "corvane-desktop",
                                          "/opt/corvane/corvane-desktop");
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(path->parent_path(), root_ / "data" / "applications");
  std::string text = slurp(*path);
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/corvane-desktop;\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=/opt/corvane/corvane-desktop %u\n"), std::string::npos);
  // A scheme must start with a letter and hold no spaces; the last case would add a MimeType line
  // of its own to the entry.
  for (const char* bad : {"", "1abc", "a b", "x;y\nMimeType=text/html"}) {
    EXPECT_FALSE(register_url_scheme_handler("id", "C", bad, "/bin/x").has_value()) << bad;
  }
}

TEST(GtkRuntimeFactory, FailsCleanlyWithoutADisplay) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto rt = make_gtk_runtime();
  ASSERT_FALSE(rt.has_value());
  // rfind with position 0 looks at the start alone, so this is a prefix test.
  EXPECT_EQ(rt.error().message.rfind("no display", 0), 0u) << rt.error().message;
}

}  // namespace
}  // namespace corvane::framework::gtk
