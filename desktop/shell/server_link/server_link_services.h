#pragma once
// What the shell core needs of the server link, Computer Use and voice: the connector's launch
// loop and its stop (server_link's own headers, included here), the grant command, and the
// Computer Use helper's stop. Thread-safe.

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include "corvane/common/error.h"
#include "corvane/shell/server_link/access_grant.h"
#include "corvane/shell/server_link/rerudad_process.h"
#include "corvane/shell/server_link/rerudad_supervision.h"
#include "corvane/shell/server_link/server_use.h"

namespace corvane::framework {
class App;
class WebviewWindow;
}  // namespace corvane::framework

namespace corvane::desktop {

// Stops the Computer Use driver this launch started: nullopt when there was nothing to stop or
// all went well, else one sentence naming what failed.
std::optional<std::string> wait_computer_use_helper();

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
