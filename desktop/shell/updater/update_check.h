#pragma once
// The update check: the backend's release channel first (its own port, the launch secret in
// X-Corvane-Desktop-Key, 30 s), then the configuration's built-in feed. A test launch's
// CORVANE_DESKTOP_TEST_UPDATE_ENDPOINT replaces both. The answer becomes an offer, a ready
// update (already staged with the same signature), a skip, or the outcome of the user's check.

#include <memory>
#include <optional>
#include <string>

#include "corvane/common/error.h"
#include "corvane/framework/updater.h"
#include "corvane/shell/updater/update_state.h"

namespace corvane::framework {
class App;
}

namespace corvane::desktop {

// The release channel's address for a backend port.
std::string release_channel_endpoint(std::uint16_t port);

// The built-in feed, or the test launch's feed when one is set (certificate checks waived only
// for a loopback host).
Result<framework::updater::Updater> check_builtin_feed(const UpdaterState& state);

// One check; true when a source answered (or a download or install is under way).
bool check_for_update(const framework::App& app, std::shared_ptr<UpdaterState> state,
                      bool user_requested);

}  // namespace corvane::desktop
