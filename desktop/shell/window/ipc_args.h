#pragma once
// Strict reading of an IPC call's JSON arguments. Every failure is the text the page receives:
// "invalid args `{key}` for command `{command}`: {reason}", the reason being
// "command {} missing required key {}", "command {} expected a value for key {} but the IPC
// call used a bytes payload", or the type or range at fault. Optional keys that are missing or
// null read as absent. Pure; thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/error.h"
#include "corvane/framework/call.h"
#include "corvane/shell/server_link/server_link_services.h"
#include "corvane/shell/updater/updater_services.h"

namespace corvane::desktop {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// Any JSON value under `key` (required; null counts as a value).
Result<nlohmann::json> read_json_arg(const framework::Call& call, std::string_view key);
Result<bool> read_bool_arg(const framework::Call& call, std::string_view key);
Result<std::optional<bool>> read_optional_bool_arg(const framework::Call& call,
                                                   std::string_view key);
// Any JSON number (integer or not).
Result<double> read_number_arg(const framework::Call& call, std::string_view key);
Result<std::string> read_string_arg(const framework::Call& call, std::string_view key);
Result<std::optional<std::string>> read_optional_string_arg(const framework::Call& call,
                                                            std::string_view key);

// An object with optional `sending`, `modalOpen` (booleans) and `idleSeconds` (a JSON integer
// 0..2^64-1), or an array of up to three of them in that order.
Result<DashboardActivity> read_activity_arg(const framework::Call& call, std::string_view key);
// An array of {botId, name} objects or [botId, name] pairs; missing or null is absent.
Result<std::optional<std::vector<VoiceTrayAgent>>> read_agents_arg(const framework::Call& call,
                                                                   std::string_view key);

}  // namespace corvane::desktop
