/*
 * Turns the dashboard's voice report into tray menu entries and a tray icon. A report is first
 * reduced to a VoiceBlock, a plain value that can be compared with the block applied last; a
 * difference leads to a rebuild that removes the old entries and inserts new ones through the
 * factory. VoiceTrayState carries the applied block and the inserted entries from one report to
 * the next. The icon depends on the listening flag alone and does not go through that comparison.
 */
#include "corvane/shell/voice/voice_tray.h"

#include <fmt/format.h>

#include "corvane/common/utf8.h"
#include "corvane/framework/tray.h"
#include "corvane/shell/voice/voice_picture.h"

namespace corvane::desktop {
namespace {

// Removes what the last rebuild inserted and inserts the new block at the top of the menu.
void rebuild(VoiceTrayState& state, const VoiceBlock& block, const VoiceMenuFactory& factory) {
  std::lock_guard lock(*state.inserted_mu);
  // Removal goes by the remembered entries and not by position, so the tray's own entries are not
  // touched. A failed removal is ignored, and the entry is forgotten all the same.
  for (const framework::MenuEntry& entry : state.inserted) (void)state.menu.remove(entry);
  state.inserted.clear();
  std::size_t position = 0;
  auto insert = [&](const framework::MenuEntry& entry) {
    // A failed insertion still counts, so the next rebuild tries to remove it.
    (void)state.menu.insert(entry, position);
    state.inserted.push_back(entry);
    ++position;
  };
  if (!block.agents.empty()) {
    std::vector<framework::MenuEntry> checks;
    for (const VoiceAgentEntry& agent : block.agents) {
      auto check = factory.check_item(agent);
      if (check) {
        checks.push_back(*check);
      } else {
        state.log(fmt::format("voice tray agent failed: {}", check.error().message));
      }
    }
    // The picker is made even when every check item failed, and then has an empty list. One failed
    // agent costs its own line, not the picker.
    auto picker = factory.picker(std::move(checks));
    if (picker) {
      insert(*picker);
    } else {
      state.log(fmt::format("voice tray picker failed: {}", picker.error().message));
    }
  }
  for (const VoiceItem& item : block.items) {
    auto entry = factory.item(item);
    if (!entry) {
      state.log(fmt::format("voice tray item failed: {}", entry.error().message));
      continue;
    }
    insert(*entry);
  }
  // `position` counts the entries handed to the menu so far. At 0 a separator would stand at the
  // top with nothing above it.
  if (position > 0) {
    if (auto separator = factory.separator()) insert(*separator);
  }
}

// Decodes the picture anew on each call. A missing tray or a picture that cannot be decoded ends
// the step silently; a failed set_icon is logged.
void set_voice_icon(const framework::App& app, const VoiceTrayState& state, bool listening) {
  auto tray = tray_by_id(app, "corvane");
  if (!tray) return;
  auto picture = decode_png(voice_picture_png());
  if (!picture) return;
  auto set = tray->set_icon(listening ? widen_with_microphone(*picture) : *picture);
  if (!set) state.log(fmt::format("voice tray icon failed: {}", set.error().message));
}

}  // namespace

VoiceBlock voice_block_for(const VoiceTrayUpdate& update) {
  VoiceBlock block;
  // An absent `enabled` counts as true. When it is false the picker is left out, but the mute and
  // microphone items below do not depend on it.
  if (update.enabled.value_or(true) && update.agents) {
    for (const VoiceTrayAgent& agent : *update.agents) {
      block.agents.push_back({"voice-agent:" + agent.bot_id, agent.name,
                              update.agent_id && *update.agent_id == agent.bot_id});
    }
  }
  if (update.listening || update.speaking) {
    std::string name(update.agent ? utf8::trim_white_space(*update.agent) : std::string_view());
    if (name.empty()) name = "Tevi";
    block.items.push_back({"Mute " + name, "voice-mute", update.speaking});
    block.items.push_back({"Turn mic off", "voice-mic-off", update.listening});
  }
  return block;
}

VoiceMenuFactory framework_voice_menu(const framework::App& app) {
  VoiceMenuFactory f;
  // The closures hold their own copy of `app`, as the factory outlives the reference passed in.
  f.check_item = [app](const VoiceAgentEntry& agent) {
    return framework::MenuEntry::check_item(app, agent.id, agent.label, true, agent.checked,
                                            std::nullopt);
  };
  f.picker = [app](std::vector<framework::MenuEntry> checks) {
    return framework::MenuEntry::submenu(app, "voice-talk-to", "Talk to", true, std::move(checks));
  };
  f.item = [app](const VoiceItem& item) {
    return framework::MenuEntry::item(app, item.id, item.label, item.enabled, std::nullopt);
  };
  f.separator = [app] { return framework::MenuEntry::separator(app); };
  return f;
}

VoiceTrayState::VoiceTrayState(framework::Menu m, LogFn l)
    : menu(std::move(m)), log(std::move(l)) {}

void register_voice_tray(const framework::App& app, framework::Menu menu, LogFn log) {
  app.manage(VoiceTrayState(std::move(menu), std::move(log)));
}

Result<nlohmann::json> voice_tray_update(const framework::App& app, const std::string& caller,
                                         const VoiceTrayUpdate& update,
                                         const VoiceMenuFactory& factory) {
  if (caller != "main") return fail(std::string(kVoiceCallerRefusal));
  auto state = app.try_state<VoiceTrayState>();
  if (!state) return nullptr;
  const VoiceBlock block = voice_block_for(update);
  {
    // Held across the comparison, the rebuild and the store, so that `applied` matches the rebuild
    // that ran last. rebuild() takes inserted_mu inside it, which fixes the lock order.
    std::lock_guard lock(*state->applied_mu);
    if (block != state->applied) {
      rebuild(*state, block, factory);
      // Recorded even if entries failed to be created, so an equal report does not try, or log,
      // the same failures again.
      state->applied = block;
    }
  }
  set_voice_icon(app, *state, update.listening);
  return nullptr;
}

Result<nlohmann::json> voice_tray_update(const framework::App& app, const std::string& caller,
                                         const VoiceTrayUpdate& update) {
  return voice_tray_update(app, caller, update, framework_voice_menu(app));
}

}  // namespace corvane::desktop
