#pragma once
// The local backend's command and environment, built from nothing: a fixed list of the user's
// own variables passed through, the installation's folders on PATH, and the table of settings
// the backend reads. Pure: every input is a parameter (the shell's environment as a lookup), so
// the whole table is testable. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/process.h"
#include "corvane/platform/xdg_dirs.h"

namespace corvane::desktop {

// The provisioning service's built-in origin (a setting of the build).
inline constexpr std::string_view kProvisionerOrigin = "https://provision.corvane.example";

// The user's variables a Python child may inherit (the POSIX forms of the Windows list).
const std::vector<std::string_view>& passed_through_variables();

// The installation's interpreter: I/python/bin/python3.
std::filesystem::path backend_python(const std::filesystem::path& install_dir);

// The environment of every run of the installation's Python: the passed-through variables,
// PATH = I/python/bin:I/git/cmd[:shell PATH], GIT_PYTHON_GIT_EXECUTABLE and the four PYTHON*
// switches.
std::vector<platform::EnvEntry> backend_python_env(const std::filesystem::path& install_dir,
                                                   const platform::EnvLookup& env);

// CORVANE_DESKTOP_TEST_LAPTOP_MODE in a pinned test launch (CORVANE_DESKTOP_PORT present),
// else "true".
std::string test_laptop_mode(const platform::EnvLookup& env);

// `text` when overrides are allowed and it is an https URL with a host; else nullopt.
std::optional<std::string> filter_https_override(const std::optional<std::string>& text,
                                                 bool overrides_allowed);

// The provisioning origin: built in outside a test launch; in one, the https override or none.
std::optional<std::string> provisioner_base_url(const platform::EnvLookup& env);

struct BackendEnvInputs {
  std::filesystem::path install_dir;
  std::filesystem::path data_dir;
  std::uint16_t port = 0;
  std::string laptop_mode = "true";
  std::optional<std::filesystem::path> mcp_key_file;
  std::optional<std::string> machine_hash;
  std::optional<std::string> org_server_url;  // from policy only
  bool require_server = false;                // from policy only
  std::string bundle_id;
  std::int64_t host_pid = 0;
};

// The backend's whole environment: backend_python_env plus the settings table.
std::vector<platform::EnvEntry> backend_environment(const BackendEnvInputs& in,
                                                    const platform::EnvLookup& env);

// "-m corvane_bots.apps.corvane_server.bot_os_multibot_1"
std::vector<std::string> backend_arguments();

}  // namespace corvane::desktop
