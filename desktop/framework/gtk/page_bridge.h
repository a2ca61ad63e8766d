#pragma once
// The page side of IPC: the bridge script injected into a web view's top frame, which defines
// `window.__CORVANE_IPC__` (invoke, transformCallback) and carries the web view's own token in
// every call; the reading of the messages it posts; and the scripts that answer calls and
// deliver events. Pure text work; thread-safe.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/common/error.h"
#include "corvane/framework/runtime.h"

namespace corvane::framework::gtk {

// The name of the script message handler the bridge posts to.
inline constexpr const char* kBridgeHandler = "corvane_ipc";

// The bridge for a web view whose token is `token`.
std::string bridge_script(std::string_view token);

// One posted message as an IpcRequest. Fails with a readable text for anything that is not a
// JSON object with a non-empty string `cmd`; a missing or non-string token or URL becomes "".
Result<IpcRequest> parse_bridge_message(std::string_view message);

// What the bridge's pending promise receives: {"ok": bool, "value": ...}.
nlohmann::ordered_json bridge_reply(const IpcOutcome& outcome);

// A script that hands `delivery` to the page's callback (a no-op when the page has no bridge).
std::string event_delivery_script(const EventDelivery& delivery);

}  // namespace corvane::framework::gtk
