/*
 * Builds the command and the whole environment for the installation's Python as plain lists of
 * names and values. backend_python_env lays the base from the user's listed variables, PATH, Git
 * and the Python switches; backend_environment starts from that base and writes the backend's
 * settings over it, a later write replacing an earlier one. The test overrides are read only when
 * CORVANE_DESKTOP_PORT is present in the lookup. The shell's own environment is read through that
 * lookup and is not changed.
 */
#include "corvane/shell/core/backend_env.h"

#include <algorithm>

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using platform::EnvEntry;

// Erasing before appending keeps a name from appearing twice and lets the last call win: with
// PATH=a in the list, setting PATH to b leaves the single entry PATH=b, now at the end.
void set(std::vector<EnvEntry>& env, std::string name, std::string value) {
  std::erase_if(env, [&](const EnvEntry& e) { return e.name == name; });
  env.push_back({std::move(name), std::move(value)});
}

// Empty text counts as blank too, because all_of holds for an empty range. Tab to carriage return
// covers codes 9 to 13.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Presence alone decides; the port's value is not looked at.
bool pinned(const platform::EnvLookup& env) { return env("CORVANE_DESKTOP_PORT").has_value(); }

}  // namespace

// A variable that is not listed here, PYTHONPATH or LD_LIBRARY_PATH for instance, is not copied by
// backend_python_env. The views point at string literals, so they stay valid for the life of the
// program.
const std::vector<std::string_view>& passed_through_variables() {
  static const std::vector<std::string_view> names = {
      "HOME",           "USER",
      "LOGNAME",        "SHELL",
      "LANG",           "LANGUAGE",
      "LC_ALL",         "LC_CTYPE",
      "LC_MESSAGES",    "TZ",
      "TMPDIR",         "XDG_RUNTIME_DIR",
      "XDG_DATA_HOME",  "XDG_CONFIG_HOME",
      "XDG_CACHE_HOME", "XDG_STATE_HOME",
      "XDG_DATA_DIRS",  "XDG_CONFIG_DIRS",
      "DISPLAY",        "WAYLAND_DISPLAY",
      "XAUTHORITY",     "DBUS_SESSION_BUS_ADDRESS",
  };
  return names;
}

fs::path backend_python(const fs::path& install_dir) {
  return install_dir / "python" / "bin" / "python3";
}

std::vector<EnvEntry> backend_python_env(const fs::path& install_dir,
                                         const platform::EnvLookup& env) {
  std::vector<EnvEntry> out;
  for (std::string_view name : passed_through_variables()) {
    // A plain append is enough because the list holds no name twice. A variable the lookup lacks
    // is left out rather than set empty.
    if (auto value = env(name)) out.push_back({std::string(name), *value});
  }
  // The installation's folders come first, so its programs are found before the user's. With
  // /opt/app and a shell PATH of /usr/bin the result is
  // /opt/app/python/bin:/opt/app/git/cmd:/usr/bin.
  std::string path =
      (install_dir / "python" / "bin").string() + ":" + (install_dir / "git" / "cmd").string();
  if (auto shell_path = env("PATH")) path += ":" + *shell_path;
  set(out, "PATH", path);
  set(out, "GIT_PYTHON_GIT_EXECUTABLE", (install_dir / "git" / "cmd" / "git").string());
  // These keep the user's own site-packages out, stop .pyc files being written into the
  // installation, send output on without buffering and select UTF-8 mode whatever the locale.
  for (const char* name :
       {"PYTHONNOUSERSITE", "PYTHONDONTWRITEBYTECODE", "PYTHONUNBUFFERED", "PYTHONUTF8"}) {
    set(out, name, "1");
  }
  return out;
}

std::string test_laptop_mode(const platform::EnvLookup& env) {
  if (pinned(env)) {
    if (auto value = env("CORVANE_DESKTOP_TEST_LAPTOP_MODE")) return *value;
  }
  return "true";
}

std::optional<std::string> filter_https_override(const std::optional<std::string>& text,
                                                 bool overrides_allowed) {
  if (!overrides_allowed || !text) return std::nullopt;
  constexpr std::string_view kScheme = "https://";
  std::string_view rest(*text);
  if (!rest.starts_with(kScheme)) return std::nullopt;
  rest.remove_prefix(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // A bracketed IPv6 host has colons of its own, so it is cut after the closing bracket. With no
  // closing bracket, npos + 1 wraps to 0, the host comes out empty and the next test refuses it.
  const std::string_view host = authority.starts_with('[')
                                    ? authority.substr(0, authority.find(']') + 1)
                                    : authority.substr(0, authority.find(':'));
  if (host.empty() || host == "[]") return std::nullopt;
  for (unsigned char c : *text) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  return text;
}

std::optional<std::string> provisioner_base_url(const platform::EnvLookup& env) {
  if (!pinned(env)) return std::string(kProvisionerOrigin);
  // In a test launch a missing or refused override gives nullopt, not the built-in origin, so a
  // caller that needs an origin must supply its own fallback, as backend_environment does.
  return filter_https_override(env("CORVANE_DESKTOP_TEST_PROVISIONER_BASE_URL"), true);
}

std::vector<EnvEntry> backend_environment(const BackendEnvInputs& in,
                                          const platform::EnvLookup& env) {
  std::vector<EnvEntry> out = backend_python_env(in.install_dir, env);
  const fs::path& d = in.data_dir;
  const fs::path& i = in.install_dir;
  // The comparison is exact: "True" or "1" selects the other branch of the authentication settings
  // below, yet still reaches the backend unchanged in the two LAPTOP_MODE variables.
  const bool laptop = in.laptop_mode == "true";

  set(out, "SNOWFLAKE_DISABLE_PLATFORM_DETECTION", "true");
  set(out, "AWS_EC2_METADATA_DISABLED", "true");
  set(out, "NO_GCE_CHECK", "true");
  // An absent optional input leaves its variable out altogether, so the backend sees it as unset
  // and not as empty.
  if (in.mcp_key_file) set(out, "CORVANE_DESKTOP_MCP_KEY_FILE", in.mcp_key_file->string());
  if (in.machine_hash) set(out, "CORVANE_DESKTOP_MACHINE_HASH", *in.machine_hash);
  // Policy is the only source of these two; the shell's own values never reach the backend.
  std::erase_if(out, [](const EnvEntry& e) {
    return e.name == "CORVANE__DESKTOP__ORG_SERVER_URL" ||
           e.name == "CORVANE__DESKTOP__REQUIRE_SERVER";
  });
  if (in.org_server_url) set(out, "CORVANE__DESKTOP__ORG_SERVER_URL", *in.org_server_url);
  if (in.require_server) set(out, "CORVANE__DESKTOP__REQUIRE_SERVER", "true");
  set(out, "CORVANE_DESKTOP_COMPUTER_USE_DRIVER", (i / "computer-use/cua-driver").string());
  set(out, "CORVANE_DESKTOP_BUNDLE_ID", in.bundle_id);
  set(out, "CORVANE_DESKTOP_COMPUTER_USE_LEASE", (d / "computer-use-runtime.json").string());
  set(out, "CORVANE_DESKTOP_HOST_PID", std::to_string(in.host_pid));
  set(out, "FASTAPI_SERVER_HOST", "127.0.0.1");
  set(out, "FASTAPI_HTTP_PORT", std::to_string(in.port));
  set(out, "AUTH_ENABLED", laptop ? "TRUE" : "FALSE");
  set(out, "CORVANE__AUTH__ENABLED", laptop ? "true" : "false");
  set(out, "CORVANE__AUTH__PROVIDER", laptop ? "desktop" : "none");
  set(out, "CORVANE__THREADS__DEFAULT_VISIBILITY", "private");
  set(out, "CORVANE_LAPTOP_MODE", in.laptop_mode);
  set(out, "CORVANE__SERVER__LAPTOP_MODE", in.laptop_mode);
  // A refused test override gives the backend the default origin.
  set(out, "CORVANE__DESKTOP__PROVISIONER_BASE_URL",
      provisioner_base_url(env).value_or(std::string(kProvisionerOrigin)));
  set(out, "CORVANE__DESKTOP__CALLBACK_RELAY_URL",
      std::string(kProvisionerOrigin) + "/desktop/callback");
  set(out, "CORVANE_DESKTOP_TELEMETRY_FILE", (d / "desktop-telemetry.json").string());
  set(out, "CORVANE_DEFER_THREAD_SERVICE_BOOT", "true");
  set(out, "CORVANE_DEFER_STARTUP_MAINTENANCE", "true");
  set(out, "LOG_LEVEL_FIRST_TURN_TIMING_PY", "INFO");
  set(out, "LOG_LEVEL_VOICE_SESSIONS_PY", "INFO");
  set(out, "LOG_LEVEL_SERVER_RERUDAD_SERVICE_PY", "INFO");
  set(out, "LOG_LEVEL_DESKTOP_CAPABILITY_GATEWAY_PY", "INFO");
  set(out, "LITELLM_LOCAL_MODEL_COST_MAP", "True");
  set(out, "LAUNCH_GUI", "false");
  set(out, "DEFAULT_NEW_UI", "true");
  set(out, "DISABLE_FLASK_BACKEND", "true");
  set(out, "NO_MCP_SERVERS", "false");
  set(out, "STATIC_FOLDER", (i / "dashboard").string());
  set(out, "SQLITE_DB_PATH", (d / "corvane.db").string());
  set(out, "STORAGE_PATH", (d / "bot_storage").string());
  set(out, "GIT_PATH", (d / "bot_git").string());
  set(out, "PLAYWRIGHT_NODEJS_PATH", (d / "browser-tools/node/node.exe").string());
  set(out, "PLAYWRIGHT_BROWSERS_PATH", (d / "browser-tools/browsers").string());
  // This build carries no Auth0 values, so neither variable is set.
  if (pinned(env)) {
    for (const char* name : {"CORVANE__SERVER__CLIENT_NAME", "CORVANE__SERVER__INSTANCE_NAME"}) {
      if (auto value = env(name); value && !is_blank(*value)) set(out, name, *value);
    }
  }
  set(out, "CORVANE_DESKTOP_LAUNCH_SECRET_STDIN", "1");
  // The launch secret is not among the inputs, so it does not appear in this list; spawn_backend
  // sends it through the child's standard input.
  return out;
}

std::vector<std::string> backend_arguments() {
  return {"-m", "corvane_bots.apps.corvane_server.bot_os_multibot_1"};
}

}  // namespace corvane::desktop
