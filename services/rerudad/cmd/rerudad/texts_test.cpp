/*
 * Pins the wording of the banner and the two ends of the usage text, including how destinations
 * are joined and quoted.
 */
#include "texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rerudad::cmd {
namespace {

TEST(Texts, BannerListsTheDestinationsOrSaysNothingYet) {
  const std::string rule(78, '=');
  // Compares the whole banner, so any change to its wording or spacing has to be made here as
  // well.
  EXPECT_EQ(evaluationBanner({}),
            "\n" + rule +
                "\n  CORVANE RERUDAD - EVALUATION MODE - NOT FOR PRODUCTION\n"
                "  Corvane can reach, through this machine, only: nothing yet (set "
                "ALLOWED_DESTINATIONS to the host:port entries you mean to expose)\n"
                "  Metadata and link-local addresses are always refused. Every request Corvane\n"
                "  makes is logged below. Stop with Ctrl-C; nothing keeps running afterwards.\n" +
                rule + "\n\n");
  // Two entries show the separator, and the line break after them shows that nothing follows the
  // list on its line.
  EXPECT_THAT(evaluationBanner({"db.corp:5432", "*.svc:443"}),
              ::testing::HasSubstr("only: db.corp:5432, *.svc:443\n"));
  // An entry set through the environment may hold a line break; it must not start a new line.
  EXPECT_THAT(evaluationBanner({"a:1", "b\nlevel=ERROR msg=forged"}),
              ::testing::HasSubstr("only: a:1, \"b\\nlevel=ERROR msg=forged\"\n"));
}

TEST(Texts, UsageStartsWithTheVersion) {
  const std::string u = usageText();
  // Searching backwards from position 0 can match only at the start, so 0 means the prefix is
  // there. The version is spelled out, so raising `kVersion` means editing this line too.
  EXPECT_EQ(u.rfind("Corvane Rerudad 0.8.0\n\nUsage:\n  rerudad [run] [--config FILE]", 0), 0u);
  EXPECT_THAT(
      u, ::testing::EndsWith("(rerudad.env in the per-user config directory, RERUDAD_CONFIG, or "
                             "--config).\n"));
}

}  // namespace
}  // namespace rerudad::cmd
