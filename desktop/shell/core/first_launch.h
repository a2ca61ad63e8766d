#pragma once
// The launch's own backend: chooses the port (none for a second copy), stores it in the runtime,
// logs "launch pid=N port=...", installs the sample resources on a first run and spawns the
// backend. A refusal is logged ("backend not started: ...", "backend spawn failed: ...") and
// returned, so the start page can explain it. Runs on the main thread before the app is built.

#include <chrono>
#include <filesystem>
#include <optional>

#include "corvane/common/clock.h"
#include "corvane/platform/xdg_dirs.h"
#include "corvane/shell/core/backend_state.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/server_link/server_link_services.h"

namespace corvane::desktop {

// The first-run sample install may not hold the start-up for ever.
inline constexpr auto kSampleInstallLimit = std::chrono::minutes(5);

struct LaunchOutcome {
  std::optional<LaunchRefusal> refusal;  // none: backend started
};

struct FirstLaunchInput {
  std::filesystem::path data_dir;
  platform::EnvLookup env;
  LogFn log;
  Clock* clock = nullptr;
  // Another copy holds the single-copy lock: no port is chosen and no backend started.
  bool another_copy = false;
};

LaunchOutcome launch_first_backend(BackendRuntime& rt, const FirstLaunchInput& input);

}  // namespace corvane::desktop
