#pragma once
// The voice session in the tray: a block at the top of the tray menu (the "Talk to" agent
// picker, the mute and microphone-off items and a separator of its own) and the tray icon (the
// voice picture, widened with a microphone while listening). The block is rebuilt only when the
// dashboard's report changes; the icon is set on every report. A click on a voice entry goes
// back to the main window as "corvane://voice-tray-action" (emit_voice_tray_action). Main
// thread; the state's two locks are taken in the order applied, then inserted.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/framework/app.h"
#include "corvane/framework/menu.h"
#include "corvane/shell/server_link/server_link_services.h"

namespace corvane::desktop {

inline constexpr std::string_view kVoiceCallerRefusal =
    "Only the Corvane window can report the voice session.";

struct VoiceAgentEntry {
  std::string id;  // "voice-agent:" + botId
  std::string label;
  bool checked = false;
  bool operator==(const VoiceAgentEntry&) const = default;
};

struct VoiceItem {
  std::string label;
  std::string id;
  bool enabled = false;
  bool operator==(const VoiceItem&) const = default;
};

// The menu block one report asks for.
struct VoiceBlock {
  std::vector<VoiceAgentEntry> agents;
  std::vector<VoiceItem> items;
  bool operator==(const VoiceBlock&) const = default;
};
VoiceBlock voice_block_for(const VoiceTrayUpdate& update);

// How the block's entries are made; tests replace it to make creation fail.
struct VoiceMenuFactory {
  std::function<Result<framework::MenuEntry>(const VoiceAgentEntry&)> check_item;
  std::function<Result<framework::MenuEntry>(std::vector<framework::MenuEntry>)> picker;
  std::function<Result<framework::MenuEntry>(const VoiceItem&)> item;
  std::function<Result<framework::MenuEntry>()> separator;
};
VoiceMenuFactory framework_voice_menu(const framework::App& app);

// Kept in the app's managed state from the tray's creation on.
struct VoiceTrayState {
  VoiceTrayState(framework::Menu menu, LogFn log);
  framework::Menu menu;
  LogFn log;
  std::unique_ptr<std::mutex> applied_mu = std::make_unique<std::mutex>();
  VoiceBlock applied;
  std::unique_ptr<std::mutex> inserted_mu = std::make_unique<std::mutex>();
  std::vector<framework::MenuEntry> inserted;
};

// Registers the state for the tray's `menu`.
void register_voice_tray(const framework::App& app, framework::Menu menu, LogFn log);

// The IPC body: refuses a caller other than "main"; without a state does nothing.
Result<nlohmann::json> voice_tray_update(const framework::App& app, const std::string& caller,
                                         const VoiceTrayUpdate& update,
                                         const VoiceMenuFactory& factory);

}  // namespace corvane::desktop
