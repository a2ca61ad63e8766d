#pragma once
// The connector follows the backend: every 5 s the launch thread asks the backend whether
// rerudad should run and with what, and `reconcile_rerudad` brings the process in line: start,
// restart on a new fingerprint, stop on run=false, an unreachable backend or a malformed answer,
// and restart one that ended by itself no sooner than 30 s later (never after exit code 2 for the
// same fingerprint). The pause thread asks the backend to pause or resume the server's use of
// this computer and stops the connector at once on a confirmed pause.
//
// Thread-safety: `reconcile_rerudad` takes the cell's lock; the memory belongs to one caller.
// The cell's `pause_generation` is raised before the lock is taken, so a launch decided before a
// pause is never started after it.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "corvane/common/clock.h"
#include "corvane/shell/server_link/launch_answer.h"
#include "corvane/shell/server_link/rerudad_process.h"

namespace corvane::desktop {

struct ShellContext;

inline constexpr auto kLaunchPollPeriod = std::chrono::seconds(5);

// One decision, under the cell's lock, on its slot. `clock` is read once.
void reconcile_rerudad(RerudadCell& cell, const RerudadLaunchAnswer& answer,
                       const RerudadLaunchContext& context, RerudadLaunchMemory& memory,
                       const Clock& clock);

// The launch thread's body for the shell's runtime: returns only once `stop` is requested.
void rerudad_launch_thread(const ShellContext& shell, std::stop_token stop = {});

// The pause request for the tray's click; the caller clears its in-flight flag afterwards.
void rerudad_pause_thread(const ShellContext& shell, bool paused,
                          std::optional<std::string> org_name, std::optional<std::string> in_use);
// rerudad_pause_thread bound to `shell`: the body the tray's pause click runs.
std::function<void(bool, std::optional<std::string>, std::optional<std::string>)>
rerudad_pause_request(const ShellContext& shell);

}  // namespace corvane::desktop
