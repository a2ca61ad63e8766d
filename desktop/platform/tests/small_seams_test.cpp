// Machine id, XDG directories and the URL opener.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "corvane/platform/machine_id.h"
#include "corvane/platform/open_url.h"
#include "corvane/platform/xdg_dirs.h"
#include "test_support.h"

namespace corvane::platform {
namespace {

TEST(MachineIdTest, ReadsThirtyTwoHexCharactersOnly) {
  testing::TempDir dir;
  const auto path = dir.path() / "machine-id";
  // White space around the id is dropped, and exactly 32 hex digits must remain: 31 digits, or 32
  // characters ending in `g`, give no id.
  const struct {
    const char* content;
    std::optional<std::string> want;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
      {"  0123456789abcdef0123456789abcdef  ", "0123456789abcdef0123456789abcdef"},
      {"0123456789abcdef0123456789abcde\n", std::nullopt},
      {"0123456789abcdef0123456789abcdeg\n", std::nullopt},
      {"", std::nullopt},
  };
  // The braces around the stream close it, which flushes the content before it is read back;
  // opening it again truncates what the previous case wrote.
  for (const auto& c : cases) {
    { std::ofstream(path) << c.content; }
    EXPECT_EQ(read_machine_id(path), c.want) << c.content;
  }
  EXPECT_EQ(read_machine_id(dir.path() / "missing"), std::nullopt);
}

// The lookup holds its own copy of the map, so it can outlive the caller's. An absent name gives
// nullopt, which is distinct from an empty value.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(XdgDirsTest, VariablesWinOverHomeAndMustBeAbsolute) {
  const auto env = fake_env({{"HOME", "/home/u"},
                             {"XDG_DATA_HOME", "relative/data"},
                             {"XDG_CONFIG_HOME", "/cfg"},
                             {"XDG_RUNTIME_DIR", "/run/user/1"}});
  // The relative XDG_DATA_HOME counts as unset, so HOME decides here, while the absolute
  // XDG_CONFIG_HOME below wins over HOME.
  EXPECT_EQ(user_data_dir(env).value(), "/home/u/.local/share");
  EXPECT_EQ(user_config_dir(env).value(), "/cfg");
  EXPECT_EQ(user_runtime_dir(env).value(), "/run/user/1");
  EXPECT_EQ(user_config_dir(fake_env({{"HOME", "/home/u"}})).value(), "/home/u/.config");
  auto none = user_data_dir(fake_env({}));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("XDG_DATA_HOME"), std::string::npos);
}

TEST(XdgDirsTest, RuntimeFallbackIsPrivateAndRefusedWhenOthersCanEnter) {
  testing::TempDir dir;
  auto made = user_runtime_dir(fake_env({}), dir.path());
  ASSERT_TRUE(made) << made.error().message;
  struct stat st;
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(made->c_str(), 0777);
  // The directory exists by now, so this call has to judge it as found: mode 0777 leaves access
  // for others, and it is refused, not repaired.
  auto refused = user_runtime_dir(fake_env({}), dir.path());
  EXPECT_FALSE(refused);
}

// Provides a script as the opener that records its arguments, one in brackets per line. It writes
// to a `.part` file and renames that at the end, so once the final name exists the content is
// complete and a polling test cannot read half of it.
class ShellOpenUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opener_ = dir_.path() / "fake-xdg-open";
    out_ = dir_.path() / "argv";
    // Streaming a path puts it in double quotes, which the shell then takes as its own quoting:
    // `"/tmp/x/argv".part` is one word.
    std::ofstream(opener_) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > "
                           << out_ << ".part && mv " << out_ << ".part " << out_ << "\n";
    ::chmod(opener_.c_str(), 0755);
  }
  testing::TempDir dir_;
  std::filesystem::path opener_;
  std::filesystem::path out_;
};

TEST_F(ShellOpenUrlTest, UrlIsOneArgumentThatNoShellInterprets) {
  // Holds a space, both forms of command substitution and a separator, which a shell would split
  // or run. A single bracketed line in the output proves that none did.
  const std::string url = "https://example.com/a b?x=$(touch pwned);y=`id`&z='q'";
  ASSERT_TRUE(shell_open_url(url, {opener_}));
  // The call does not promise that the opener has finished, so the result is polled for.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(out_); }));
  EXPECT_EQ(testing::slurp(out_), "[" + url + "]\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(ShellOpenUrlTest, MissingOpenerIsReported) {
  auto r = shell_open_url("https://x", {dir_.path() / "nothing"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  // A bare name is searched for in PATH, so its failure reads differently from that of the path
  // above.
  auto by_name = shell_open_url("https://x", {"no-such-opener-here"});
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().message, "no no-such-opener-here in PATH");
}

}  // namespace
}  // namespace corvane::platform
