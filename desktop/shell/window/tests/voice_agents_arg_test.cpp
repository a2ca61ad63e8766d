/*
 * Checks how read_agents_arg turns the `agents` argument of a page's call into a list of
 * VoiceTrayAgent, and the exact error texts for bad input. Each table row gives the JSON, the keys
 * that the page's text repeated, and either the expected list or the expected error. call_with
 * wraps these in a framework::Call, and one loop compares the results.
 */
#include <gtest/gtest.h>

#include "corvane/shell/window/ipc_args.h"

namespace corvane::desktop {
namespace {

using nlohmann::json;

// Builds a call with an empty app core and a resolver that drops its outcome, which is enough
// because only the arguments are read. Repeated keys travel separately, as JSON pointers such as
// "/agents/0/name", since a parsed object holds one value per key.
framework::Call call_with(json args, std::vector<std::string> repeated = {}) {
  return framework::Call{"voice_tray_update",
                         std::move(args),
                         std::nullopt,
                         "main",
                         "main",
                         "",
                         {},
                         framework::Resolver("voice_tray_update", [](framework::IpcOutcome) {}),
                         framework::App(std::shared_ptr<framework::detail::AppCore>()),
                         std::move(repeated)};
}

TEST(VoiceAgentsArg, ObjectsAndPairsAreReadAndEverythingElseRefused) {
  const std::string prefix = "invalid args `agents` for command `voice_tray_update`: ";
  // An empty error means that reading must succeed. Then no list stands for a missing or null
  // argument, which is different from an empty list. Pairs are written with json::array because
  // nlohmann::json would read a braced list of string pairs as an object.
  const struct {
    const char* name;
    json args;
    std::optional<std::vector<VoiceTrayAgent>> agents;
    std::string error;
    std::vector<std::string> repeated = {};  // keys the page's text repeated
  } cases[] = {
      {"object, other keys ignored",
       {{"agents", {{{"name", "Ann"}, {"botId", "b1"}, {"x", 1}}}}},
       std::vector<VoiceTrayAgent>{{"Ann", "b1"}},
       ""},
      {"pair is botId then name",
       {{"agents", json::array({json::array({"b7", "Bo"})})}},
       std::vector<VoiceTrayAgent>{{"Bo", "b7"}},
       ""},
      {"missing", json::object(), std::nullopt, ""},
      {"null", {{"agents", nullptr}}, std::nullopt, ""},
      {"empty", {{"agents", json::array()}}, std::vector<VoiceTrayAgent>{}, ""},
      {"botId missing is reported before name",
       {{"agents", {json::object()}}},
       std::nullopt,
       "missing field `botId`"},
      {"name missing", {{"agents", {{{"botId", "b1"}}}}}, std::nullopt, "missing field `name`"},
      {"name of wrong type",
       {{"agents", {{{"botId", "b1"}, {"name", 3}}}}},
       std::nullopt,
       "invalid type: integer `3`, expected a string"},
      {"pair with a number",
       {{"agents", json::array({json::array({"b1", 2})})}},
       std::nullopt,
       "invalid type: sequence, expected struct VoiceTrayAgent"},
      {"triple",
       {{"agents", json::array({json::array({"b1", "A", "x"})})}},
       std::nullopt,
       "invalid type: sequence, expected struct VoiceTrayAgent"},
      {"repeated name",
       {{"agents", {{{"botId", "b1"}, {"name", "y"}}}}},
       std::nullopt,
       "duplicate field `name`",
       {"/agents/0/name"}},
      {"repeated botId in the second agent",
       {{"agents", {{{"botId", "a"}, {"name", "A"}}, {{"botId", "b"}, {"name", "B"}}}}},
       std::nullopt,
       "duplicate field `botId`",
       {"/agents/1/botId"}},
      {"repeated other key is ignored",
       {{"agents", {{{"botId", "b1"}, {"name", "Ann"}, {"x", 2}}}}},
       std::vector<VoiceTrayAgent>{{"Ann", "b1"}},
       "",
       {"/agents/0/x", "/enabled"}},
      {"not a list",
       {{"agents", "Ann"}},
       std::nullopt,
       "invalid type: string \"Ann\", expected a sequence"},
  };
  for (const auto& c : cases) {
    auto agents = read_agents_arg(call_with(c.args, c.repeated), "agents");
    if (c.error.empty()) {
      // Must be an ASSERT: the next line dereferences the result, which is valid only on success.
      ASSERT_TRUE(agents) << c.name << ": " << agents.error().message;
      EXPECT_EQ(*agents, c.agents) << c.name;
    } else {
      ASSERT_FALSE(agents) << c.name;
      // The prefix is common to all errors here, so the table lists just the part after it.
      EXPECT_EQ(agents.error().message, prefix + c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane::desktop
