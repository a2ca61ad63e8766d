/*
 * Settles whether this launch goes on as the first copy, then clears a leftover pid file. When
 * another copy holds the lock it returns before the pid file, which belongs to that copy. A
 * claimed lock moves into the result, whose lifetime then decides how long it is held.
 */
#include "corvane/shell/core/single_copy.h"

#include <fmt/format.h>

#include <system_error>

#include "corvane/shell/core/backend_state.h"

namespace corvane::desktop {

SingleCopyClaim claim_single_instance(const std::filesystem::path& data_dir,
                                      std::string_view bundle_id, const platform::EnvLookup& env,
                                      const LogFn& log) {
  SingleCopyClaim claim;
  if (!env("CORVANE_DESKTOP_PORT")) {
    auto runtime = platform::user_runtime_dir(env);
    // There are three outcomes: an error, also for a missing runtime directory, goes on without a
    // lock; an empty optional means another copy has it; a value is the lock.
    auto claimed =
        runtime
            ? platform::SingleInstanceLock::claim(*runtime,
                                                  platform::single_instance_name(bundle_id))
            : Result<std::optional<platform::SingleInstanceLock>>(std::unexpected(runtime.error()));
    if (!claimed) {
      log(fmt::format("single-copy lock not taken: {}", claimed.error().message));
    } else if (!*claimed) {
      log("another copy of Corvane is running: this launch hands over to it");
      claim.another_copy = true;
      return claim;
    } else {
      claim.lock = std::move(*claimed);
    }
  }
  const auto pid_file = backend_pid_file(data_dir);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as a leftover.
  if (std::filesystem::symlink_status(pid_file, ec).type() !=
          std::filesystem::file_type::not_found &&
      !ec) {
    log("removing stale backend pid file (the job object ended that tree)");
    std::filesystem::remove(pid_file, ec);
  }
  return claim;
}

}  // namespace corvane::desktop
