#pragma once
// What the shell core needs of the server link, Computer Use and voice: the connector's launch
// loop, its stop, and the Computer Use helper's stop. The full bodies belong to the server link;
// until it lands each does nothing visible. Thread-safe.

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include "corvane/common/error.h"

namespace corvane::framework {
class App;
class WebviewWindow;
}  // namespace corvane::framework

namespace corvane::desktop {

// One line for the desktop log.
using LogFn = std::function<void(std::string_view line)>;

// The connector's process record (empty while no connector runs).
struct RerudadSlot {};

// The lock that guards `rerudad_slot()`; every reader and writer holds it.
std::mutex& rerudad_lock();
RerudadSlot& rerudad_slot();

// The connector's launch loop: runs for the rest of the process once started. Returns at once
// until the server link lands.
void rerudad_launch_thread();

// Ends the connector recorded in `slot` with `reason` (called with `rerudad_lock()` held); an
// empty slot does nothing.
void stop_rerudad(RerudadSlot& slot, std::string_view reason, const LogFn& log);

// Takes `rerudad_lock()` and stops the process-wide connector.
void stop_rerudad_locked(std::string_view reason, const LogFn& log);

// Stops the Computer Use driver this launch started: nullopt when there was nothing to stop or
// all went well, else one sentence naming what failed.
std::optional<std::string> wait_computer_use_helper();

// The tray's view of the server's use of this computer, from the backend's launch answer.
struct ServerUseStatus {
  std::optional<std::string> org_name;
  std::optional<std::string> in_use;
  bool paused = false;
  bool operator==(const ServerUseStatus&) const = default;
};

// Asks the backend to pause (or resume) the server's use of this computer; runs on a thread of
// its own. The caller clears its in-flight flag when this returns.
void rerudad_pause_thread(bool paused, std::optional<std::string> org_name,
                          std::optional<std::string> in_use);

// Emits "corvane://voice-tray-action" with `id` to "main"; logs "voice tray action failed: {}".
void emit_voice_tray_action(const framework::App& app, std::string_view id, const LogFn& log);

// One agent of the voice tray's "Talk to" menu.
struct VoiceTrayAgent {
  std::string name;
  std::string bot_id;
  bool operator==(const VoiceTrayAgent&) const = default;
};

struct VoiceTrayUpdate {
  std::optional<bool> enabled;
  bool listening = false;
  bool speaking = false;
  std::optional<std::string> agent;
  std::optional<std::string> agent_id;
  std::optional<std::vector<VoiceTrayAgent>> agents;
  bool operator==(const VoiceTrayUpdate&) const = default;
};

// IPC bodies of the server link, Computer Use and voice. `caller` is the calling web view's
// label. Until the server link lands each refuses with kServerLinkUnavailable.
inline constexpr std::string_view kServerLinkUnavailable =
    "this command is not available in this build";
Result<nlohmann::json> voice_tray_update(const framework::App& app, const std::string& caller,
                                         const VoiceTrayUpdate& update);
Result<nlohmann::json> voice_snapshot_main_window(const framework::App& app,
                                                  const std::string& caller);
Result<nlohmann::json> server_access_grant(const framework::WebviewWindow& window,
                                           const nlohmann::json& entry);
Result<nlohmann::json> computer_use_save(const framework::WebviewWindow& window, bool enabled);
Result<nlohmann::json> computer_use_runtime(const framework::WebviewWindow& window,
                                            const std::string& action);
Result<nlohmann::json> computer_use_permissions(const framework::WebviewWindow& window,
                                                const std::string& action);
Result<nlohmann::json> computer_use_app_info(const framework::WebviewWindow& window,
                                             const std::string& bundle_id);
Result<nlohmann::json> computer_use_choose_apps(const framework::WebviewWindow& window);
Result<nlohmann::json> computer_use_approve_app(const framework::WebviewWindow& window,
                                                const std::string& bundle_id);

}  // namespace corvane::desktop
