#include "corvane/shell/core/backend_restart.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "corvane/shell/core/backend_stop.h"

namespace corvane::desktop {

void backend_restart_thread(BackendRuntime& rt, const std::filesystem::path& data_dir,
                            const RestartHooks& hooks) {
  std::optional<Result<void>> launched;
  {
    BackendTurn turn(rt.turns);
    stop_backend_in_turn(rt, data_dir, hooks.log);
    launched = hooks.launch();
  }
  if (!hooks.has_main_window()) return;
  if (*launched) {
    hooks.clock->sleep_for(std::chrono::milliseconds(500));
    hooks.supervise();
    return;
  }
  hooks.log(fmt::format("backend respawn failed: {}", launched->error().message));
  hooks.clock->sleep_for(std::chrono::milliseconds(500));
  hooks.call_failed_hook();
}

Result<void> request_backend_restart(BackendRuntime& rt, std::uint16_t port, const LogFn& log,
                                     const std::function<void()>& show_starting_page,
                                     const std::function<void()>& start_thread) {
  if (port == 0) return fail("no port chosen");
  log("restart_backend requested");
  rt.serving = false;
  show_starting_page();
  start_thread();
  return {};
}

}  // namespace corvane::desktop
