#pragma once
// The start supervision wired to the real world: the backend's HTTP endpoints, its log file,
// the bind test, the backend runtime and the main window. Also the failure display of a refused
// launch and the start-up report. Each entry point runs on the calling thread (a thread of its
// own, started by the framework setup or the restart).

#include <optional>
#include <stop_token>
#include <string>

#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/core/shell_context.h"
#include "corvane/shell/core/start_supervision.h"
#include "corvane/shell/diagnostics/diagnostics_services.h"

namespace corvane::desktop {

// supervise_backend_start for the backend now in the slot, on `port`, started for the restart
// request `restart_ticket` (0: the launch's own start). It is superseded once a newer restart is
// requested or another backend has been started. A restart's start is timed from this call, the
// launch's own from the program's launch. A stop request (the program quitting) ends it as
// superseded: a backend stopped by the quit is no start-up failure.
SupervisionEnd supervise_live_backend_start(const ShellContext& shell, std::uint16_t port,
                                            std::uint64_t restart_ticket,
                                            std::stop_token stop = {});

// A refused launch: 0.5 s later the start page learns why; for Other a start-up report
// (spawn failed) is begun. A stop request during the pause ends it with nothing done.
void failed_hook_thread(const ShellContext& shell, LaunchRefusal refusal,
                        std::stop_token stop = {});

// Hands the failure to the diagnostics report (which runs on a thread of its own).
void begin_startup_report(const ShellContext& shell, StartupFailureReason reason,
                          std::optional<std::string> exit_text);

}  // namespace corvane::desktop
