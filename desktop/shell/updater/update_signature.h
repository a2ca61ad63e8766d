#pragma once
// The check an update archive must pass before it is staged and again before it is installed:
// the minisign signature of the release, made by the configuration's updater public key, whose
// trusted comment names the very version the feed announced. Keeps no state; any thread.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/common/error.h"

namespace corvane::desktop {

// `plugins` is the configuration's plugin table (its "updater" section holds `pubkey`);
// `signature_text` is the release's base64 signature file text. The error's message is the
// text the user and the log see.
Result<void> verify_update_signature(const nlohmann::json& plugins, std::string_view archive,
                                     std::string_view signature_text,
                                     std::string_view announced_version);

}  // namespace corvane::desktop
