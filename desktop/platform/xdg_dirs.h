#pragma once
// The current user's base directories by the XDG rules, from an injectable environment lookup
// (tests pass their own; the default reads the process environment). A variable counts only
// when it holds an absolute path. Thread-safe.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/env.h"
#include "corvane/common/error.h"

namespace corvane::platform {

using corvane::EnvLookup;
using corvane::process_env;

// $XDG_DATA_HOME, else $HOME/.local/share; fails when neither is usable.
Result<std::filesystem::path> user_data_dir(const EnvLookup& env = process_env);
// $XDG_CONFIG_HOME, else $HOME/.config; fails when neither is usable.
Result<std::filesystem::path> user_config_dir(const EnvLookup& env = process_env);
// $XDG_RUNTIME_DIR; else a private fallback /tmp/corvane-runtime-UID, created with mode 0700
// and refused unless it is a real directory owned by this user with no access for others.
Result<std::filesystem::path> user_runtime_dir(const EnvLookup& env = process_env,
                                               const std::filesystem::path& fallback_root = "/tmp");

}  // namespace corvane::platform
