/*
 * Drives dispatch from argument list to exit code, with string streams in place of the console and
 * a hand-made environment. The first tests compare whole outputs of commands that need no
 * configuration and of bad flags. The later ones let run fail on purpose: the one error it logs
 * tells which source a setting was taken from, without a connector ever starting.
 */
#include "dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "corvane/testing/temp_dir.h"
#include "texts.h"

namespace rerudad::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kKey = "abcdefghijklmnopqrstuvwxyz0123456789";

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// The input stream is empty, so a command that asks a question meets end of input at once; the
// init case below relies on this to get "no answer".
Outcome call(const std::vector<std::string>& args, const config::Environment& env = {}) {
  std::istringstream in;
  std::ostringstream out, err;
  const int code = dispatch(args, in, out, err, env);
  return {code, out.str(), err.str()};
}

TEST(Dispatch, CommandsThatNeedNoConfiguration) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"version"}, 0, "rerudad 0.8.0\n", ""},
      {{"version", "extra", "--bogus"}, 0, "rerudad 0.8.0\n", ""},
      {{"--version"}, 0, "rerudad 0.8.0\n", ""},
      {{"run", "-version", "ignored"}, 0, "rerudad 0.8.0\n", ""},
      {{"help"}, 0, usageText(), ""},
      {{"Run"}, 2, "", "rerudad: unknown command \"Run\"\n\n" + usageText()},
      {{""}, 2, "", "rerudad: unknown command \"\"\n\n" + usageText()},
      // A directory that cannot exist keeps these from touching the real one.
      {{"init", "--dir", "/dev/null/x"},
       2,
       "Corvane Rerudad setup (evaluation). Answers come from the Rerudads page in "
       "Corvane.\n\nCorvane tunnel endpoint URL: ",
       "rerudad init: Corvane tunnel endpoint URL: no answer\n"},
      {{"keygen", "--user", "x", "--dir", "/dev/null/x"},
       2,
       "",
       "rerudad keygen: mkdir /dev/null/x: Not a directory\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = call(c.args);
    EXPECT_EQ(o.code, c.code) << c.args.front();
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// Asking for help counts as trouble here too: -h ends with 2 and writes the flag list to err,
// whereas the help command ends with 0 and writes to out.
TEST(Dispatch, FlagTroubleEndsWithCodeTwo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"run", "--help"}, {"--bogus"}, {"run", "--config"}}) {
    const Outcome o = call(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr("Usage of run:\n  -config string\n"));
  }
}

// Counting newlines shows that nothing else was logged. parse throws on text that is not a single
// JSON value, which fails the calling test.
nlohmann::json onlyJsonLine(const std::string& err) {
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  return nlohmann::json::parse(err);
}

// The endpoint is set neither by the environment nor by a flag, and HOME names a directory that
// should not exist, so the missing endpoint is the error reported.
TEST(Dispatch, RefusedConfigurationIsOneJsonLineEvenInEvaluationMode) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--evaluation"}, {"run", "--evaluation=true"}}) {
    const Outcome o = call(args, {{"HOME", "/nonexistent"}});
    EXPECT_EQ(o.code, 2);
    const auto j = onlyJsonLine(o.err);
    EXPECT_EQ(j["level"], "ERROR");
    EXPECT_EQ(j["msg"], "rerudad cannot start");
    EXPECT_EQ(j["error"], "CORVANE_ENDPOINT is required");
  }
}

using corvane::testing::TempDir;

TEST(Dispatch, FileChoiceAndEnvironmentPrecedence) {
  TempDir dir;
  const std::string file = dir.write(
      "a.env",
      "CORVANE_ENDPOINT=https://h.example\nRERUDAD_SLOT=7\nRERUDAD_TUNNEL_KEY=" + kKey + "\n");
  const std::string bad = dir.write("bad.env", "# ok\nNOT A LINE\n");

  // An empty variable hides the file's value.
  Outcome o = call({"--config", file}, {{"RERUDAD_SLOT", ""}});
  EXPECT_EQ(o.code, 2);
  // The file's 7 would be in range, so a complaint about "" proves that the environment's empty
  // value won over it.
  EXPECT_EQ(onlyJsonLine(o.err)["error"], "RERUDAD_SLOT must be a number from 1 to 250, got \"\"");

  o = call({}, {{"RERUDAD_CONFIG", bad}});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(onlyJsonLine(o.err)["error"], bad + " line 2: expected KEY=VALUE");

  o = call({"--config", (dir.path() / "missing.env").string()});
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(onlyJsonLine(o.err)["error"].get<std::string>(), HasSubstr("config file: stat "));

  // The default file in the per-user directory is found through XDG_CONFIG_HOME.
  std::filesystem::create_directories(dir.path() / "corvane-rerudad");
  // Slot 0 is just below the range, so the error quoting "0" proves that this file was found and
  // read. The endpoint comes from the environment to get past the earlier check for it.
  dir.write("corvane-rerudad/rerudad.env", "RERUDAD_SLOT=0\n");
  o = call({},
           {{"XDG_CONFIG_HOME", dir.path().string()}, {"CORVANE_ENDPOINT", "https://h.example"}});
  EXPECT_EQ(onlyJsonLine(o.err)["error"], "RERUDAD_SLOT must be a number from 1 to 250, got \"0\"");
}

}  // namespace
}  // namespace rerudad::cmd
