#pragma once
// Starting the local backend: the installation's Python in the data directory, with an
// environment built from nothing (backend_env.h), inside the backend job, its output appended
// to `logs/backend.log`, and its secrets written once into its standard input before it runs.
// Also the first-run sample install and the respawn `launch_backend`.
//
// Thread-safety: callable from any thread; a spawn holds the platform's spawn lock itself. The
// callers of `launch_backend` hold the runtime's turn (backend_state.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/error.h"
#include "corvane/platform/xdg_dirs.h"
#include "corvane/shell/core/backend_state.h"
#include "corvane/shell/server_link/server_link_services.h"

namespace corvane::desktop {

// The descriptor number at which the backend inherits the capability gateway's listener.
inline constexpr int kGatewayChildFd = 3;

// The folder that holds the running executable; fails with the error of reading its path or
// "cannot locate the install directory".
Result<std::filesystem::path> locate_install_dir();

// Starts a backend on `port` with the runtime's launch secret and bundle identity, in its
// backend job. Fails with "no randomness for the launch secret", "no native bundle identity", the
// error of opening backend.log, of the pipe or of the spawn, or of the payload write (the new
// backend is then ended and waited for, so none runs without its secret). Records backend.log's
// size in `rt.log_start` before the spawn.
Result<platform::ChildProcess> spawn_backend(BackendRuntime& rt,
                                             const std::filesystem::path& install_dir,
                                             const std::filesystem::path& data_dir,
                                             std::uint16_t port, const LogFn& log,
                                             const platform::EnvLookup& env);

// The respawn: locates the installation, spawns, logs "backend respawned pid={} port={}",
// writes the pid file, counts the generation and stores the child in the slot.
Result<void> launch_backend(BackendRuntime& rt, const std::filesystem::path& data_dir,
                            std::uint16_t port, const LogFn& log, const platform::EnvLookup& env);

// The first-run sample resources: when `<data dir>/corvane_sample` is not a folder, runs the
// installation's Python once with the copy script inside the backend job and waits for it, at
// most `timeout` (then it is ended); logs "sample resources install: {}".
void install_sample_resources(BackendRuntime& rt, const std::filesystem::path& install_dir,
                              const std::filesystem::path& data_dir, const LogFn& log,
                              const platform::EnvLookup& env, Clock& clock,
                              Clock::Duration timeout);

}  // namespace corvane::desktop
