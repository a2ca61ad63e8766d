#pragma once
// The updater's two background loops, started once per process after the first full start:
// the safe-restart check every 15 s, and the update check at once and then after the long
// interval (the check reached the update server) or the short one (it did not). The operations
// themselves are the updater's and are handed in. Thread-safe; the loops run on tasks of the
// given runner until it stops.

#include <chrono>
#include <functional>

#include "corvane/common/clock.h"
#include "corvane/common/error.h"
#include "corvane/common/task_runner.h"
#include "corvane/platform/xdg_dirs.h"

namespace corvane::desktop {

struct UpdateIntervals {
  std::chrono::seconds long_interval{21600};
  std::chrono::seconds short_interval{900};
  bool operator==(const UpdateIntervals&) const = default;
};

// Both intervals from CORVANE_UPDATE_CHECK_SECS when it is an unsigned decimal number (digits,
// an optional leading "+", at most 64 bits); the defaults 21600 s and 900 s otherwise.
UpdateIntervals update_intervals(const platform::EnvLookup& env);

struct UpdateLoopOps {
  // One update check (not manual): true when the update server answered.
  std::function<bool()> check_for_update;
  std::function<void()> safe_restart_check;
};

// Starts both loops (the safe-restart loop only when its operation is set) and returns; fails
// when the runner is stopping.
Result<void> start_update_threads(UpdateLoopOps ops, const UpdateIntervals& intervals, Clock& clock,
                                  TaskRunner& tasks);

}  // namespace corvane::desktop
