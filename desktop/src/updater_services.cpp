#include "updater_services.h"

namespace corvane::desktop {

// The updater lands later; until then no `UpdaterState` is registered.
void setup_updater_state(framework::App&, UpdaterHooks) {}

// The updater registers its state when it lands; until then no update is ever offered.
std::optional<UpdatePhase> current_update_phase(const UpdaterState&) { return std::nullopt; }

// The update loops land with the updater; with no `UpdaterState` there is nothing to start.
void start_update_checks_once(framework::App&) {}

// The install at quit lands with the updater; with no `UpdaterState` nothing is ever staged.
void install_update_at_quit(framework::App&) {}

}  // namespace corvane::desktop
