#pragma once
// The one way the shell ends its backend (on quit, before a restart, after a port conflict), and
// the exit watch that notices a serving backend that ended by itself. Thread-safe. A stop takes
// the runtime's turn (backend_state.h); the watch never kills the backend job while a fresh
// backend is being spawned into it, so it cannot end a backend that a restart has just started.

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "corvane/common/clock.h"
#include "corvane/shell/core/backend_state.h"
#include "corvane/shell/server_link/server_link_services.h"

namespace corvane::desktop {

// Stops the Computer Use helper (logging "Computer Use shutdown: {}" on a problem), clears
// `serving`, stops the connector, then takes the backend out of the slot and ends its tree
// (terminate_backend_tree: "stopping backend pid=", pid file removed, "backend stopped").
// With an empty slot only the helper and the connector are stopped. Takes a turn.
void stop_backend(BackendRuntime& rt, const std::filesystem::path& data_dir, const LogFn& log);
// The same for a caller that already holds the runtime's turn.
void stop_backend_in_turn(BackendRuntime& rt, const std::filesystem::path& data_dir,
                          const LogFn& log);

// Ends a backend's tree: logs "stopping backend pid={}", ends `rt.backend_job` (or the backend's
// process group) and waits for the backend, removes the pid file of `data_dir`, logs "backend
// stopped". Never fails. Must not be called with a lock held that `log` takes.
void terminate_backend_tree(BackendRuntime& rt, platform::ChildProcess child,
                            const std::filesystem::path& data_dir, const LogFn& log);

// One look of the exit watch. Acts only while `serving` is set and the slot's backend has ended:
// takes it out, clears `serving`, ends what is left in the backend job, removes the pid file,
// stops the helper and the connector, logs "backend exited unexpectedly ({})" and calls
// `show_stopped`. Returns the exit text when it acted.
std::optional<std::string> check_backend_exit(BackendRuntime& rt,
                                              const std::filesystem::path& data_dir,
                                              const LogFn& log,
                                              const std::function<void()>& show_stopped);

// The exit watch: check_backend_exit once a second until `stop` is requested.
void watch_backend_exit(BackendRuntime& rt, Clock& clock, const std::filesystem::path& data_dir,
                        const LogFn& log, const std::function<void()>& show_stopped,
                        std::stop_token stop);

}  // namespace corvane::desktop
