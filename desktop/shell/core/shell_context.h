#pragma once
// What the shell's own threads share once the application is built: the application handle,
// the data directory, the backend runtime (which owns the shell's mutable state: port, secret,
// jobs, connector), the clock and the environment. Built once at start-up (desktop_main), which
// owns the runtime for the whole run; copies are cheap and may be used from any thread. Tests
// build their own, with a fresh runtime.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/common/clock.h"
#include "corvane/framework/app.h"
#include "corvane/platform/xdg_dirs.h"
#include "corvane/shell/core/backend_state.h"
#include "corvane/shell/core/port_choice.h"

namespace corvane::desktop {

// The window side's flags. Every copy of a context shares its context's one; the app also
// manages it, for the handlers that hold only an App or a window.
struct WindowState {
  // Set by the IPC command desktop_tabs_ready; cleared at every page load of the main window.
  std::atomic<bool> dashboard_tabs_enabled{false};
  // Numbers the popups "popup-{n}".
  std::atomic<std::uint64_t> popup_counter{0};
  // Numbers the sign-in watches: a watch runs only while this still holds its own number.
  std::atomic<std::uint64_t> status_poll_generation{0};
  // One bring-forward of the main window at a time.
  std::atomic<bool> bring_forward_busy{false};
  // One server-access confirmation at a time.
  std::atomic<bool> grant_pending{false};
  // The URL whose load most recently started in the main window (none before the first).
  std::mutex main_url_mu;
  std::optional<std::string> main_window_url;
  // The one zoom factor of every web view (zoom.h).
  std::mutex zoom_mu;
  double zoom = 1.0;
};

// The window state `app` manages; null when it manages none.
std::shared_ptr<WindowState> app_window_state(const framework::App& app);

struct ShellContext {
  framework::App app;
  std::filesystem::path data_dir;
  BackendRuntime* rt = nullptr;
  Clock* clock = nullptr;
  platform::EnvLookup env;
  Clock::TimePoint launch_instant{};
  // desktop.log's size before this launch's first line.
  std::uint64_t desktop_log_offset = 0;
  std::string version;
  // Whether page loads and dashboard locations are also told on standard error (a headless run
  // has no window to show them).
  bool announce_on_stderr = false;
  std::shared_ptr<WindowState> windows = std::make_shared<WindowState>();

  LogFn log() const;
  // The runtime's port and launch secret; 0 and nullopt without a runtime.
  std::uint16_t backend_port() const;
  std::optional<std::string> launch_secret() const;
};

// A log function that appends to `data_dir`'s desktop log.
LogFn desktop_log_sink(const std::filesystem::path& data_dir);

}  // namespace corvane::desktop
