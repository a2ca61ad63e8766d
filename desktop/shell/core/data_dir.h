#pragma once
// The shell's per-user data directory, where it keeps its logs and small state files.
//
// Rules, first match wins: CORVANE_DESKTOP_DATA_DIR when set and not empty (made absolute
// against the working directory); $XDG_DATA_HOME/Corvane when XDG_DATA_HOME holds an absolute
// path; $HOME/.local/share/Corvane when HOME holds an absolute path. With none of these there
// is no data directory: the start-up stops with exit code 101 and `kNoDataDirMessage`.
//
// The start-up resolves it once and passes it down (shell_context.h).
//
// Thread-safety: all functions may be called from any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/error.h"
#include "corvane/platform/xdg_dirs.h"

namespace corvane::desktop {

using platform::EnvLookup;
using platform::process_env;

inline constexpr std::string_view kNoDataDirMessage = "LOCALAPPDATA or USERPROFILE is set";

// The rules above applied to `env`; fails with `kNoDataDirMessage`.
Result<std::filesystem::path> resolve_data_dir(const EnvLookup& env);

// `<data dir>/logs`.
std::filesystem::path logs_dir(const std::filesystem::path& data_dir);

// Creates the data directory (mode 0700, its missing parents too) and its `logs` folder, and
// takes group and other access away from the data directory when it already existed. Fails with
// a message naming the folder that could not be made.
Result<void> create_data_dir(const std::filesystem::path& data_dir);

}  // namespace corvane::desktop
