/*
 * Checks the environment that backend_environment hands to the backend process, and the helpers
 * that settle its laptop mode, its provisioner origin and its https overrides. Most cases start
 * from inputs(), pair it with a made-up shell from lookup(), and turn the returned entries into a
 * map with as_map() so that they can be compared by name. The tests pass in their own variables in
 * place of the real process environment. Setting CORVANE_DESKTOP_PORT in that shell is what
 * switches on the test overrides.
 */
#include "corvane/shell/core/backend_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace corvane::desktop {
namespace {

using ::testing::Contains;
using ::testing::Key;
using ::testing::Not;

using Vars = std::map<std::string, std::string>;

// The returned function owns a copy of the map, so a temporary as in lookup({}) may go away before
// the function is called. An absent name gives nullopt and a name set to "" gives an empty string;
// test_laptop_mode treats the two differently.
platform::EnvLookup lookup(const Vars& vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A map would hide a name that is listed twice, so each name is checked before it is stored. A
// duplicate fails the test but does not stop it, and the later value is kept.
Vars as_map(const std::vector<platform::EnvEntry>& env) {
  Vars out;
  for (const auto& e : env) {
    EXPECT_FALSE(out.contains(e.name)) << "twice: " << e.name;
    out[e.name] = e.value;
  }
  return out;
}

// The common starting point; tests change their own copy. data_dir has to be set before
// mcp_key_file, which is built from it.
BackendEnvInputs inputs() {
  BackendEnvInputs in;
  in.install_dir = "/opt/corvane";
  in.data_dir = "/home/u/.local/share/Corvane";
  in.port = 47081;
  in.bundle_id = "ai.tarnwell.desktop";
  in.host_pid = 4242;
  in.mcp_key_file = in.data_dir / "mcp-key";
  return in;
}

// Compares the whole map, so an entry that is added, dropped or changed in backend_environment
// fails here until the table below is changed with it.
TEST(BackendEnvTest, OrdinaryLaunchGetsExactlyTheTable) {
  // HOME and LANG are passed on and PATH is extended. The other six must not reach the backend,
  // CORVANE__SERVER__CLIENT_NAME among them, because this shell has no CORVANE_DESKTOP_PORT.
  const Vars shell = {{"HOME", "/home/u"},
                      {"PATH", "/usr/bin:/bin"},
                      {"LANG", "C.UTF-8"},
                      {"SECRET_TOKEN", "x"},
                      {"LD_PRELOAD", "/evil.so"},
                      {"PYTHONPATH", "/elsewhere"},
                      {"CORVANE__DESKTOP__ORG_SERVER_URL", "https://shell.example"},
                      {"CORVANE__DESKTOP__REQUIRE_SERVER", "true"},
                      {"CORVANE__SERVER__CLIENT_NAME", "ci"}};
  const Vars got = as_map(backend_environment(inputs(), lookup(shell)));
  const std::string d = "/home/u/.local/share/Corvane";
  // In PATH the installation's own python and git directories come before the shell's, so they win
  // over programs of the same name in /usr/bin.
  const Vars want = {
      {"HOME", "/home/u"},
      {"LANG", "C.UTF-8"},
      {"PATH", "/opt/corvane/python/bin:/opt/corvane/git/cmd:/usr/bin:/bin"},
      {"GIT_PYTHON_GIT_EXECUTABLE", "/opt/corvane/git/cmd/git"},
      {"PYTHONNOUSERSITE", "1"},
      {"PYTHONDONTWRITEBYTECODE", "1"},
      {"PYTHONUNBUFFERED", "1"},
      {"PYTHONUTF8", "1"},
      {"SNOWFLAKE_DISABLE_PLATFORM_DETECTION", "true"},
      {"AWS_EC2_METADATA_DISABLED", "true"},
      {"NO_GCE_CHECK", "true"},
      {"CORVANE_DESKTOP_MCP_KEY_FILE", d + "/mcp-key"},
      {"CORVANE_DESKTOP_COMPUTER_USE_DRIVER", "/opt/corvane/computer-use/cua-driver"},
      {"CORVANE_DESKTOP_BUNDLE_ID", "ai.tarnwell.desktop"},
      {"CORVANE_DESKTOP_COMPUTER_USE_LEASE", d + "/computer-use-runtime.json"},
      {"CORVANE_DESKTOP_HOST_PID", "4242"},
      {"FASTAPI_SERVER_HOST", "127.0.0.1"},
      {"FASTAPI_HTTP_PORT", "47081"},
      {"AUTH_ENABLED", "TRUE"},
      {"CORVANE__AUTH__ENABLED", "true"},
      {"CORVANE__AUTH__PROVIDER", "desktop"},
      {"CORVANE__THREADS__DEFAULT_VISIBILITY", "private"},
      {"CORVANE_LAPTOP_MODE", "true"},
      {"CORVANE__SERVER__LAPTOP_MODE", "true"},
      {"CORVANE__DESKTOP__PROVISIONER_BASE_URL", std::string(kProvisionerOrigin)},
      {"CORVANE__DESKTOP__CALLBACK_RELAY_URL",
       std::string(kProvisionerOrigin) + "/desktop/callback"},
      {"CORVANE_DESKTOP_TELEMETRY_FILE", d + "/desktop-telemetry.json"},
      {"CORVANE_DEFER_THREAD_SERVICE_BOOT", "true"},
      {"CORVANE_DEFER_STARTUP_MAINTENANCE", "true"},
      {"LOG_LEVEL_FIRST_TURN_TIMING_PY", "INFO"},
      {"LOG_LEVEL_VOICE_SESSIONS_PY", "INFO"},
      {"LOG_LEVEL_SERVER_RERUDAD_SERVICE_PY", "INFO"},
      {"LOG_LEVEL_DESKTOP_CAPABILITY_GATEWAY_PY", "INFO"},
      {"LITELLM_LOCAL_MODEL_COST_MAP", "True"},
      {"LAUNCH_GUI", "false"},
      {"DEFAULT_NEW_UI", "true"},
      {"DISABLE_FLASK_BACKEND", "true"},
      {"NO_MCP_SERVERS", "false"},
      {"STATIC_FOLDER", "/opt/corvane/dashboard"},
      {"SQLITE_DB_PATH", d + "/corvane.db"},
      {"STORAGE_PATH", d + "/bot_storage"},
      {"GIT_PATH", d + "/bot_git"},
      {"PLAYWRIGHT_NODEJS_PATH", d + "/browser-tools/node/node.exe"},
      {"PLAYWRIGHT_BROWSERS_PATH", d + "/browser-tools/browsers"},
      {"CORVANE_DESKTOP_LAUNCH_SECRET_STDIN", "1"},
  };
  EXPECT_EQ(got, want);
}

// Here the organisation server settings come from the inputs; the test above shows that the same
// names in the shell are ignored.
TEST(BackendEnvTest, OptionalEntriesFollowTheirInputs) {
  BackendEnvInputs in = inputs();
  // Without a key file the entry is left out altogether, not set to an empty value.
  in.mcp_key_file.reset();
  in.machine_hash = std::string(64, 'a');
  in.org_server_url = "https://corvane.example.com";
  in.require_server = true;
  Vars got = as_map(backend_environment(in, lookup({})));
  EXPECT_THAT(got, Not(Contains(Key("CORVANE_DESKTOP_MCP_KEY_FILE"))));
  EXPECT_EQ(got["CORVANE_DESKTOP_MACHINE_HASH"], std::string(64, 'a'));
  EXPECT_EQ(got["CORVANE__DESKTOP__ORG_SERVER_URL"], "https://corvane.example.com");
  EXPECT_EQ(got["CORVANE__DESKTOP__REQUIRE_SERVER"], "true");
  // With no PATH in the shell the value ends after the second directory. A trailing colon would
  // add an empty element, which POSIX shells read as the current directory.
  EXPECT_EQ(got["PATH"], "/opt/corvane/python/bin:/opt/corvane/git/cmd");
}

TEST(BackendEnvTest, PinnedTestLaunchSwitches) {
  const Vars shell = {{"CORVANE_DESKTOP_PORT", "47090"},
                      {"CORVANE_DESKTOP_TEST_LAPTOP_MODE", "false"},
                      {"CORVANE_DESKTOP_TEST_PROVISIONER_BASE_URL", "https://prov.test:8443"},
                      {"CORVANE__SERVER__CLIENT_NAME", "ci-client"},
                      {"CORVANE__SERVER__INSTANCE_NAME", "  "}};
  BackendEnvInputs in = inputs();
  // Laptop mode reaches backend_environment through the inputs, so it has to be worked out from
  // the shell first. With "false" the three authentication entries below change as well, and the
  // provider becomes "none".
  in.laptop_mode = test_laptop_mode(lookup(shell));
  Vars got = as_map(backend_environment(in, lookup(shell)));
  EXPECT_EQ(got["AUTH_ENABLED"], "FALSE");
  EXPECT_EQ(got["CORVANE__AUTH__ENABLED"], "false");
  EXPECT_EQ(got["CORVANE__AUTH__PROVIDER"], "none");
  EXPECT_EQ(got["CORVANE_LAPTOP_MODE"], "false");
  EXPECT_EQ(got["CORVANE__DESKTOP__PROVISIONER_BASE_URL"], "https://prov.test:8443");
  EXPECT_EQ(got["CORVANE__SERVER__CLIENT_NAME"], "ci-client");
  // A value of blanks counts as unset: "  " gives no entry, while "ci-client" is passed on.
  EXPECT_THAT(got, Not(Contains(Key("CORVANE__SERVER__INSTANCE_NAME"))));

  // A plain http override is refused: the backend gets the built-in origin, the report none.
  const Vars http_override = {{"CORVANE_DESKTOP_PORT", "1"},
                              {"CORVANE_DESKTOP_TEST_PROVISIONER_BASE_URL", "http://prov.test"}};
  EXPECT_EQ(as_map(backend_environment(
                inputs(), lookup(http_override)))["CORVANE__DESKTOP__PROVISIONER_BASE_URL"],
            kProvisionerOrigin);
  // A refused override gives nullopt and a missing one gives the built-in origin, so a caller can
  // tell the two apart.
  EXPECT_EQ(provisioner_base_url(lookup(http_override)), std::nullopt);
  EXPECT_EQ(provisioner_base_url(lookup({})), std::string(kProvisionerOrigin));
}

TEST(BackendEnvTest, LaptopModeAndOverridesNeedAPinnedLaunch) {
  EXPECT_EQ(test_laptop_mode(lookup({{"CORVANE_DESKTOP_TEST_LAPTOP_MODE", "false"}})), "true");
  // The port variable needs to be present, not filled: with "" the launch already counts as
  // pinned, and the mode's text "x" comes back unchanged.
  EXPECT_EQ(test_laptop_mode(
                lookup({{"CORVANE_DESKTOP_PORT", ""}, {"CORVANE_DESKTOP_TEST_LAPTOP_MODE", "x"}})),
            "x");
  struct Case {
    // nullopt stands for a variable that is not set.
    std::optional<std::string> text;
    bool allowed;
    bool kept;
  };
  // The same URL appears with allowed true and false, so there the flag alone decides. The refused
  // ones after it have the flag set and fail on their text: wrong scheme, no host, a port without
  // a host, a blank in the host, or no text.
  const std::vector<Case> cases = {
      {"https://a.example", true, true},
      {"https://a.example:1/p?q", true, true},
      {"https://a.example", false, false},
      {"http://a.example", true, false},
      {"https://", true, false},
      {"https://:443/", true, false},
      {"https://a b.example", true, false},
      {std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filter_https_override(c.text, c.allowed).has_value(), c.kept)
        << c.text.value_or("(none)");
  }
}

}  // namespace
}  // namespace corvane::desktop
