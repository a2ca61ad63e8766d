#pragma once
// What the shell core needs of the updater: its state record, the once-per-process start of
// its loops, the install at quit and the current phase. The bodies belong to the updater; until
// it lands the state is never registered, so each call finds no updater and does nothing.
// Thread-safe.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace corvane::framework {
class App;
}

namespace corvane::desktop {

enum class UpdatePhase { Available, Downloading, Ready, Failed, Waiting, Restarting, Installing };

// The updater's record in the framework's managed state; absent while the updater is not set up.
struct UpdaterState {};

// What the updater needs of the shell: stopping the backend before an install, showing the
// "updating" page right before it, and the busy probe (active agent work, or an error text).
struct UpdaterHooks {
  std::function<void()> stop_backend;
  std::function<void()> show_updating_page;
  std::function<std::expected<std::uint32_t, std::string>()> busy_probe;
};

// Registers `UpdaterState` in the app's managed state (when the updater can be set up) with the
// hooks. Returns nothing; the shell goes on either way.
void setup_updater_state(framework::App& app, UpdaterHooks hooks);

// The phase of the offered update; nullopt when none is offered.
std::optional<UpdatePhase> current_update_phase(const UpdaterState& state);

// Starts the update-check and safe-restart loops the first time it is called in the process;
// does nothing when the app holds no `UpdaterState`.
void start_update_checks_once(framework::App& app);

// Installs an update staged to install on quit; does nothing when the app holds no
// `UpdaterState` or nothing is staged. Never fails towards the caller.
void install_update_at_quit(framework::App& app);

}  // namespace corvane::desktop
