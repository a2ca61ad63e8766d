#include "corvane/framework/gtk/icon_dirs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "corvane/testing/temp_dir.h"

namespace corvane::framework::gtk {
namespace {

namespace fs = std::filesystem;

// What a sweep leaves of a temporary directory holding other processes' icon directories (each
// with an icon in it, as a killed process leaves it) and things that only look like them.
TEST(IconDirs, OnlyDeadProcessesOwnDirectoriesAreSwept) {
  corvane::testing::TempDir temp;
  const pid_t own = 4242, live = 4343, dead = 4444;
  auto make_dir = [&](const std::string& name) {
    fs::create_directory(temp.path() / name);
    std::ofstream(temp.path() / name / "icon-1.png") << "png";
  };
  make_dir(icon_dir_prefix(dead) + "AbC123");  // a killed process's: swept
  make_dir(icon_dir_prefix(own) + "Zz9Yy8");   // a dead namesake of this pid's: swept
  make_dir(icon_dir_prefix(live) + "qwerty");  // a running process's: kept
  make_dir("corvane-icons-4444-short");        // not mkdtemp's tail: kept
  make_dir("corvane-icons-44x4-AbC123");       // not a pid: kept
  make_dir("other-4444-AbC123");               // someone else's: kept
  std::ofstream(temp.path() / (icon_dir_prefix(dead) + "file00")) << "not a directory";
  fs::create_directory(temp.path() / "target");
  std::ofstream(temp.path() / "target" / "keep") << "x";
  fs::create_directory_symlink(temp.path() / "target",
                               temp.path() / (icon_dir_prefix(dead) + "link00"));

  sweep_stale_icon_dirs(temp.path(), own, [&](pid_t pid) { return pid == live; });

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(temp.path())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{icon_dir_prefix(live) + "qwerty",
                                         "corvane-icons-4444-short", "corvane-icons-44x4-AbC123",
                                         "other-4444-AbC123", icon_dir_prefix(dead) + "file00",
                                         "target", icon_dir_prefix(dead) + "link00"}));
  EXPECT_TRUE(fs::exists(temp.path() / "target" / "keep"));
}

TEST(IconDirs, ProcessAliveTellsARunningProcessFromAnEndedOne) {
  EXPECT_TRUE(process_alive(::getpid()));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(process_alive(child));
}

}  // namespace
}  // namespace corvane::framework::gtk
