#pragma once
// `voice_snapshot_main_window`: this shell never takes a picture of the screen. A request from
// another window than "main", or while the main window is not known to show this launch's
// dashboard, is refused with its reason and the line "voice snapshot refused for {label}:
// {variant}"; every admitted request fails with "Looking at the screen is available on macOS
// only." Keeps no state; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/framework/app.h"
#include "corvane/shell/server_link/server_link_services.h"

namespace corvane::desktop {

enum class SnapshotRefusal { NotMainWindow, NotDashboard };

std::string_view refusal_name(SnapshotRefusal refusal);
std::string_view refusal_message(SnapshotRefusal refusal);

// `main_url` is the copy of the main window's last started load (nullopt before any); `port`
// the backend port (0 before it is chosen).
Result<nlohmann::json> voice_snapshot_main_window(std::string_view caller,
                                                  const std::optional<std::string>& main_url,
                                                  std::uint16_t port, const LogFn& log);

// Where the IPC body writes its refusal lines; registered at setup.
struct VoiceSnapshotLog {
  LogFn log;
};

}  // namespace corvane::desktop
