/*
 * Checks the parser through a flag set shaped like that of the run command. One table covers
 * accepted forms and their leftovers, another the complaints, and two further tests the help
 * request and the layout of the flag list. Comparing the whole output also proves that successful
 * parses print nothing.
 */
#include "flag_set.h"

#include <gtest/gtest.h>

#include <sstream>

namespace rerudad::cmd {
namespace {

// Complaint and help tests compare against this text exactly, so the usage strings registered in
// RunFlags must match it word for word.
const char* kRunDefaults =
    "Usage of run:\n"
    "  -config string\n"
    "    \tconfig file (KEY=VALUE lines); environment variables override it\n"
    "  -evaluation\n"
    "    \tevaluation mode (same as RERUDAD_MODE=evaluation)\n"
    "  -version\n"
    "    \tprint the version and exit\n";

// The flag set keeps a reference to out and pointers to the other fields, so an object must stay
// where it was built. Each case builds a new one, because parsed values remain in the fields.
struct RunFlags {
  std::ostringstream out;
  std::string config;
  bool evaluation = false;
  bool version = false;
  FlagSet flags{"run", out};
  RunFlags() {
    flags.stringFlag("config", &config,
                     "config file (KEY=VALUE lines); environment variables override it");
    flags.boolFlag("evaluation", &evaluation, "evaluation mode (same as RERUDAD_MODE=evaluation)");
    flags.boolFlag("version", &version, "print the version and exit");
  }
};

// The less obvious cases: "-evaluation" after --config becomes its value and leaves the switch
// off; "extra" ends parsing, so the --config behind it is not read; of two --config flags the last
// one wins.
TEST(FlagSet, AcceptedForms) {
  const struct {
    std::vector<std::string> args;
    std::string config;
    bool evaluation;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", false, {}},
      {{"--config", "/a.env"}, "/a.env", false, {}},
      {{"-config=/a.env", "--evaluation"}, "/a.env", true, {}},
      {{"--config="}, "", false, {}},
      {{"--config", "-evaluation"}, "-evaluation", false, {}},
      {{"-evaluation=false"}, "", false, {}},
      {{"--evaluation=T", "extra", "--config", "x"}, "", true, {"extra", "--config", "x"}},
      {{"-evaluation", "false"}, "", true, {"false"}},
      {{"--", "--config", "x"}, "", false, {"--config", "x"}},
      {{"-", "--evaluation"}, "", false, {"-", "--evaluation"}},
      {{"--config=a=b", "--config", "c"}, "c", false, {}},
  };
  for (const auto& c : cases) {
    RunFlags f;
    ASSERT_EQ(f.flags.parse(c.args), FlagSet::Outcome::kOk) << f.out.str();
    EXPECT_EQ(f.config, c.config);
    EXPECT_EQ(f.evaluation, c.evaluation);
    EXPECT_EQ(f.flags.args(), c.rest);
    EXPECT_EQ(f.out.str(), "");
  }
}

// Undefined and incomplete flags are named with one dash however they were typed, and without
// their value: -bogus=1 is reported as -bogus. Bad syntax quotes the argument unchanged. Names are
// case-sensitive, so --Config is unknown.
TEST(FlagSet, ComplaintsComeWithTheFlagList) {
  const struct {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus\n"},
      {{"-bogus=1"}, "flag provided but not defined: -bogus\n"},
      {{"--config"}, "flag needs an argument: -config\n"},
      {{"---config"}, "bad flag syntax: ---config\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"--evaluation=maybe"}, "invalid boolean value \"maybe\" for -evaluation: parse error\n"},
      {{"--Config", "x"}, "flag provided but not defined: -Config\n"},
  };
  for (const auto& c : cases) {
    RunFlags f;
    EXPECT_EQ(f.flags.parse(c.args), FlagSet::Outcome::kError);
    EXPECT_EQ(f.out.str(), c.complaint + kRunDefaults);
  }
}

// In the last case a valid switch comes first, showing that help is noticed wherever the flags are
// still being read.
TEST(FlagSet, HelpPrintsOnlyTheList) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-help"}, {"--evaluation", "-h"}}) {
    RunFlags f;
    EXPECT_EQ(f.flags.parse(args), FlagSet::Outcome::kHelp);
    EXPECT_EQ(f.out.str(), kRunDefaults);
  }
}

// The flags are registered out of order to show that the list is sorted. Defaults appear for the
// filled text and the switch that is on, but not for the empty user or for force. The back-quoted
// word replaces "string" as the value name, and a second usage line is indented like the first.
TEST(FlagSet, DefaultsAndValueNamesInTheList) {
  std::ostringstream out;
  std::string dir = "/home/u/.config/corvane-rerudad";
  std::string user;
  bool force = false;
  bool on = true;
  FlagSet flags("keygen", out);
  flags.stringFlag("dir", &dir, "directory for snowflake_key.p8");
  flags.stringFlag("user", &user, "the Rerudad's Snowflake `name`, for the printed SQL");
  flags.boolFlag("force", &force, "replace an existing key");
  flags.boolFlag("x", &on, "short\nand two lines");
  flags.printDefaults();
  EXPECT_EQ(out.str(),
            "  -dir string\n"
            "    \tdirectory for snowflake_key.p8 (default \"/home/u/.config/corvane-rerudad\")\n"
            "  -force\n"
            "    \treplace an existing key\n"
            "  -user name\n"
            "    \tthe Rerudad's Snowflake name, for the printed SQL\n"
            "  -x\tshort\n"
            "    \tand two lines (default true)\n");
}

}  // namespace
}  // namespace rerudad::cmd
