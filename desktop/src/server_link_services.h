#pragma once
// What the shell core needs of the server link, Computer Use and voice: the connector's launch
// loop, its stop, and the Computer Use helper's stop. The full bodies belong to the server link;
// until it lands each does nothing visible. Thread-safe.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace corvane::desktop
