#pragma once
// `restart_backend`: the IPC body's wrapper and the restart thread. Each request takes a ticket
// (`restart_requests`) when it is asked for. A restart stops the backend and launches a new one
// within one turn of the runtime (backend_state.h), so a restart that arrives while another is
// under way waits for it and the pair ends with exactly one backend. Only the newest ticket's
// thread supervises: an older one that finds a newer request at its turn leaves the work to it,
// and one that launched before the newer request came gives up its supervision. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "corvane/common/clock.h"
#include "corvane/common/error.h"
#include "corvane/shell/core/backend_state.h"
#include "corvane/shell/server_link/server_link_services.h"

namespace corvane::desktop {

struct RestartHooks {
  Clock* clock = nullptr;
  LogFn log;
  // launch_backend on the restart's port.
  std::function<Result<void>()> launch;
  // Whether the main window exists (without it the restart ends after the launch).
  std::function<bool()> has_main_window;
  // supervise_backend_start of the new backend, for the restart's ticket.
  std::function<void()> supervise;
  // The start page's failure hook with the refusal Other ("start_failed").
  std::function<void()> call_failed_hook;
};

// Whether a restart request newer than `ticket` has been made.
bool restart_superseded(const BackendRuntime& rt, std::uint64_t ticket);

// The thread body for the request `ticket`: stop, launch, then (0.5 s later) supervise, or log
// "backend respawn failed: {}" and (0.5 s later) call the failure hook. Does nothing once a
// newer request exists at its turn; neither supervises nor reports when one exists after it.
void backend_restart_thread(BackendRuntime& rt, const std::filesystem::path& data_dir,
                            const RestartHooks& hooks, std::uint64_t ticket);

// The command's body on the main thread: fails with "no port chosen" for port 0; otherwise logs
// "restart_backend requested", takes the request's ticket, clears `serving` (so the stop is never
// reported as an unexpected exit), shows the starting page and starts the thread with the
// ticket, and answers at once.
Result<void> request_backend_restart(BackendRuntime& rt, std::uint16_t port, const LogFn& log,
                                     const std::function<void()>& show_starting_page,
                                     const std::function<void(std::uint64_t ticket)>& start_thread);

}  // namespace corvane::desktop
