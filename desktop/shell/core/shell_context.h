#pragma once
// What the shell's own threads share once the application is built: the application handle,
// the data directory, the backend runtime (which owns the shell's mutable state: port, secret,
// jobs, connector), the clock and the environment. Built once at start-up (desktop_main), which
// owns the runtime for the whole run; copies are cheap and may be used from any thread. Tests
// build their own, with a fresh runtime.

#include <filesystem>
#include <memory>
#include <string>

#include "corvane/common/clock.h"
#include "corvane/framework/app.h"
#include "corvane/platform/xdg_dirs.h"
#include "corvane/shell/core/backend_state.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/server_link/server_link_services.h"

namespace corvane::desktop {

struct ShellContext {
  framework::App app;
  std::filesystem::path data_dir;
  BackendRuntime* rt = nullptr;
  Clock* clock = nullptr;
  platform::EnvLookup env;
  Clock::TimePoint launch_instant{};
  std::string version;
  // Whether page loads and dashboard locations are also told on standard error (a headless run
  // has no window to show them).
  bool announce_on_stderr = false;

  LogFn log() const;
  // The runtime's port and launch secret; 0 and nullopt without a runtime.
  std::uint16_t backend_port() const;
  std::optional<std::string> launch_secret() const;
};

// A log function that appends to `data_dir`'s desktop log.
LogFn desktop_log_sink(const std::filesystem::path& data_dir);

}  // namespace corvane::desktop
