#pragma once
// The single-copy rule at start-up: claims the per-user lock (and keeps it for the whole run)
// unless the launch is a pinned test launch, and clears a backend pid file that a copy which
// has ended left behind. Claiming, not probing, means two starts can never both think they are
// first. Runs on the main thread during start-up.

#include <filesystem>
#include <optional>
#include <string_view>

#include "corvane/platform/single_instance.h"
#include "corvane/platform/xdg_dirs.h"
#include "corvane/shell/server_link/server_link_services.h"

namespace corvane::desktop {

struct SingleCopyClaim {
  // Another copy holds the lock: this launch starts no backend and hands over to it.
  bool another_copy = false;
  // Held for the whole run by the first copy; none in a test launch.
  std::optional<platform::SingleInstanceLock> lock;
};

// With CORVANE_DESKTOP_PORT absent: claims the lock named after `bundle_id` in the runtime
// directory; when another copy holds it, logs "another copy of Corvane is running: this launch
// hands over to it" and answers another_copy without touching the pid file. Otherwise removes a
// stale `desktop-backend.pid` (logged). Never fails: a lock that cannot be claimed is logged and
// the launch goes on as the first copy.
SingleCopyClaim claim_single_instance(const std::filesystem::path& data_dir,
                                      std::string_view bundle_id, const platform::EnvLookup& env,
                                      const LogFn& log);

}  // namespace corvane::desktop
