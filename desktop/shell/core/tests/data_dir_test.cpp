/*
 * Checks how the data directory is chosen from environment variables and then created.
 * resolve_data_dir reads the variables through a lookup function, so the cases run on a plain map
 * and leave the real environment alone; create_data_dir makes the folder private and adds its logs
 * folder.
 */
#include "corvane/shell/core/data_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>

#include "corvane/testing/temp_dir.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;

// The lookup owns its map and so outlives the argument. A missing name gives nullopt, while a
// variable set to nothing gives an empty string, and the cases rely on that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

using corvane::testing::TempDir;

// The mask drops the file type bits and keeps the permissions together with the setuid, setgid and
// sticky bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The explicit variable wins over XDG_DATA_HOME, which wins over HOME, and an empty value counts
// as unset. Relative paths are treated differently: the explicit one is resolved against the
// working directory, whereas a relative XDG_DATA_HOME is skipped and a relative HOME gives no
// directory.
TEST(DataDir, ResolutionRules) {
  const fs::path cwd = fs::current_path();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<fs::path> want;  // nullopt: no data directory
  };
  const Case cases[] = {
      {"explicit", {{"CORVANE_DESKTOP_DATA_DIR", "/srv/c"}, {"HOME", "/h"}}, fs::path("/srv/c")},
      {"explicit relative made absolute",
       {{"CORVANE_DESKTOP_DATA_DIR", "rel/data"}},
       cwd / "rel/data"},
      {"explicit empty is unset",
       {{"CORVANE_DESKTOP_DATA_DIR", ""}, {"XDG_DATA_HOME", "/x"}},
       fs::path("/x/Corvane")},
      {"xdg before home", {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, fs::path("/x/Corvane")},
      {"relative xdg ignored",
       {{"XDG_DATA_HOME", "x"}, {"HOME", "/h"}},
       fs::path("/h/.local/share/Corvane")},
      {"home", {{"HOME", "/h"}}, fs::path("/h/.local/share/Corvane")},
      {"relative home is none", {{"HOME", "h"}}, std::nullopt},
      {"empty home is none", {{"HOME", ""}, {"XDG_DATA_HOME", ""}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = resolve_data_dir(env_of(c.env));
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.name;
      EXPECT_TRUE(got->is_absolute()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, kNoDataDirMessage) << c.name;
    }
  }
}

TEST(DataDir, CreateMakesAPrivateFolderWithLogs) {
  TempDir tmp;
  // Neither a nor b exists yet, so the missing parents have to be made as well.
  const fs::path dir = tmp.path() / "a" / "b" / "Corvane";
  ASSERT_TRUE(create_data_dir(dir));
  EXPECT_TRUE(fs::is_directory(logs_dir(dir)));
  EXPECT_EQ(mode_of(dir), 0700u);

  // An existing folder that others could read is closed to them; a second call is harmless.
  const fs::path open_dir = tmp.path() / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  ASSERT_TRUE(create_data_dir(open_dir));
  ASSERT_TRUE(create_data_dir(open_dir));
  EXPECT_EQ(mode_of(open_dir), 0700u);
  EXPECT_TRUE(fs::is_directory(open_dir / "logs"));
}

TEST(DataDir, CreateFailsWhenAFileBlocksThePath) {
  TempDir tmp;
  const fs::path blocker = tmp.path() / "file";
  {
    // Opening for writing and closing at once leaves an empty regular file.
    std::FILE* f = std::fopen(blocker.c_str(), "w");
    std::fclose(f);
  }
  // A regular file cannot have children, so this fails even for root, and the message has to name
  // the path in the way.
  auto made = create_data_dir(blocker / "Corvane");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message.find(blocker.string()), std::string::npos) << made.error().message;
}

}  // namespace
}  // namespace corvane::desktop
