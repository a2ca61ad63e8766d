#pragma once
// The tray's icon files live in a directory of the process's own under the temporary directory,
// named `icon_dir_prefix(pid)` plus a random tail, removed when the runtime ends. A process that
// is killed leaves its directory behind, and a later process given the same pid would take it
// for its own. `sweep_stale_icon_dirs` removes the directories of processes that are gone (and
// any bearing `own_pid`, which can only be a dead namesake's): only entries that match the
// pattern exactly, are directories (not links) and belong to this user. Best effort: what cannot
// be removed stays.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace corvane::framework::gtk {

std::string icon_dir_prefix(pid_t pid);

// `alive(pid)`: whether that process still runs (kill(pid, 0) in production).
void sweep_stale_icon_dirs(const std::filesystem::path& temp_dir, pid_t own_pid,
                           const std::function<bool(pid_t)>& alive);

bool process_alive(pid_t pid);

}  // namespace corvane::framework::gtk
