#include "corvane/shell/core/backend_restart.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "corvane/shell/core/backend_stop.h"

namespace corvane::desktop {

bool restart_superseded(const BackendRuntime& rt, std::uint64_t ticket) {
  return rt.restart_requests.load() != ticket;
}

void backend_restart_thread(BackendRuntime& rt, const std::filesystem::path& data_dir,
                            const RestartHooks& hooks, std::uint64_t ticket) {
  std::optional<Result<void>> launched;
  {
    BackendTurn turn(rt.turns);
    // The newer request stops and launches by itself; doing it here too would only be undone.
    if (restart_superseded(rt, ticket)) return;
    stop_backend_in_turn(rt, data_dir, hooks.log);
    launched = hooks.launch();
  }
  // A newer request came while this one launched: its thread stops this backend, starts the
  // final one and supervises (or reports) that one alone.
  if (restart_superseded(rt, ticket)) return;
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
                                     const std::function<void(std::uint64_t)>& start_thread) {
  if (port == 0) return fail("no port chosen");
  log("restart_backend requested");
  const std::uint64_t ticket = ++rt.restart_requests;
  rt.serving = false;
  show_starting_page();
  start_thread(ticket);
  return {};
}

}  // namespace corvane::desktop
