#pragma once
// The launch secret: a per-launch token that the backend receives once on its standard input
// and that the shell sends as `X-Corvane-Desktop-Key` on every request to it. Normally 32
// random bytes in URL-safe base64 without padding (43 characters). A pinned test launch
// (CORVANE_DESKTOP_PORT present) may supply its own through CORVANE_DESKTOP_TEST_LAUNCH_SECRET:
// at least 32 characters, all URL-safe base64 (anything else could break the header it travels
// in), else a random one is made.
// The shell makes one at start-up and keeps it in its runtime (backend_state.h).
//
// Thread-safety: may be called from any thread.

#include <optional>
#include <string>

#include "corvane/shell/core/data_dir.h"

namespace corvane::desktop {

inline constexpr std::size_t kLaunchSecretBytes = 32;

// A new secret from `env` by the rules above; nullopt only when no random bytes can be had.
std::optional<std::string> make_launch_secret(const EnvLookup& env);

}  // namespace corvane::desktop
