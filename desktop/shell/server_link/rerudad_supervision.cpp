/*
 * Keeps the connector in step with what the backend answers. Each cycle of the launch thread
 * fetches one answer, builds a context from it and the runtime's state, and lets
 * `reconcile_rerudad` compare the answer with the slot under the cell's lock; the same answer also
 * feeds the tray. The pause thread works beside it and shares the cell: its raised
 * `pause_generation` invalidates a launch the other thread is still carrying.
 */
#include "corvane/shell/server_link/rerudad_supervision.h"

#include <fmt/format.h>

#include "corvane/shell/core/backend_http.h"
#include "corvane/shell/core/backend_state.h"
#include "corvane/shell/core/capability_gateway.h"
#include "corvane/shell/core/shell_context.h"
#include "corvane/shell/server_link/server_use.h"
#include "corvane/shell/window/server_use_tray.h"

namespace corvane::desktop {
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

// Called only when the answer holds no launch; the last text covers an answer that is neither
// unreachable nor refused.
std::string stop_reason(const RerudadLaunchAnswer& answer) {
  if (const auto* u = std::get_if<LaunchUnreachable>(&answer)) return u->text;
  if (const auto* r = std::get_if<LaunchRefused>(&answer)) return "launch refused: " + r->text;
  return "the backend does not want it running";
}

}  // namespace

void reconcile_rerudad(RerudadCell& cell, const RerudadLaunchAnswer& answer,
                       const RerudadLaunchContext& context, RerudadLaunchMemory& memory,
                       const Clock& clock) {
  std::lock_guard lock(cell.mu);
  RerudadSlot& slot = cell.slot;
  const Clock::TimePoint now = clock.now();
  const auto* launch = std::get_if<RerudadLaunch>(&answer);
  if (slot) {
    auto ended = slot->process.try_wait();
    // A failed `try_wait` does not count as an exit: the connector is then treated as still
    // running and handled by the branches below.
    if (ended && *ended) {
      context.log(fmt::format("rerudad exited by itself pid={} ({}); {}", slot->pid,
                              describe_rerudad_exit(**ended),
                              describe_rerudad_log(slot->log_path)));
      memory.last_exited_fingerprint = slot->fingerprint;
      memory.exit_noticed_at = now;
      // The `exited()` test keeps a death by signal from being taken for exit code 2.
      memory.exited_with_code_2 = (*ended)->exited() && (*ended)->code == 2;
      // Control goes on to the spawn below with the same `now`. For an unchanged fingerprint 0 s
      // have passed, so the throttle refuses it; a later cycle restarts it once 30 s are reached.
      // A different fingerprint may start in this very pass.
      slot.reset();
    } else if (!launch) {
      stop_rerudad(slot, stop_reason(answer), context.log);
      return;
    } else if (slot->fingerprint == launch->fingerprint) {
      return;
    } else {
      // A deliberate stop leaves the exit fields of the memory alone, so it does not start the
      // throttle for the replacement.
      stop_rerudad(slot, "the launch changed", context.log);
    }
  }
  if (launch) {
    spawn_rerudad(slot, *launch, context, memory, now);
    return;
  }
  // Reached only with no connector left in the slot. An answer that simply does not want one
  // running is not logged here.
  if (const auto* r = std::get_if<LaunchRefused>(&answer)) {
    note_rerudad_status(memory, "rerudad not started: launch refused: " + r->text, context.log);
  } else if (const auto* u = std::get_if<LaunchUnreachable>(&answer)) {
    note_rerudad_status(memory, "rerudad not started: " + u->text, context.log);
  }
}

void rerudad_launch_thread(const ShellContext& shell, std::stop_token stop) {
  BackendRuntime& rt = *shell.rt;
  Clock& clock = *shell.clock;
  RerudadLaunchMemory memory;
  const fs::path& data = shell.data_dir;
  const LogFn log = shell.log();
  // The wait comes first, so the first request goes out one full period after the thread starts.
  while (clock.wait_for(kLaunchPollPeriod, stop)) {
    const std::uint16_t port = rt.port.load();
    if (port == 0 || !rt.serving.load()) {
      // Repeated on every cycle while not serving; with an empty slot it does nothing and logs
      // nothing.
      stop_rerudad_locked(rt.rerudad, "Corvane is not serving", log);
      update_menu_bar_on_main(shell.app, ServerUseStatus{}, log);
      continue;
    }
    // Both counters are read before the request. If a pause raises `pause_generation` from 4 to 5
    // while the answer is on its way, `still_current` compares 5 with 4 and the outdated launch is
    // dropped. Reading them afterwards would miss that pause.
    const std::uint64_t generation = rt.generation.load();
    const std::uint64_t paused_at = rt.rerudad.pause_generation.load();
    const auto answer =
        backend_http_request(port, "GET", "/api/desktop/server-link/rerudad/launch",
                             rt.launch_secret, std::nullopt, seconds(1), seconds(3));
    RerudadLaunchContext context;
    context.data_dir = data;
    context.connector_path = rerudad_binary_path();
    // Without a gateway the address stays empty, and `spawn_rerudad` then reports that and starts
    // nothing.
    if (const auto& gateway = gateway_port(rt.gateway, data)) {
      context.gateway_address = fmt::format("127.0.0.1:{}", gateway->port);
    }
    context.still_current = [&rt, generation, paused_at] {
      return rt.serving.load() && rt.generation.load() == generation &&
             rt.rerudad.pause_generation.load() == paused_at;
    };
    context.log = log;
    context.job = [&rt] { return rt.connector_job.get(); };
    ServerUseStatus status = parse_server_use_status(answer);
    reconcile_rerudad(rt.rerudad, parse_rerudad_launch(answer), context, memory, clock);
    update_menu_bar_on_main(shell.app, std::move(status), log);
  }
}

void rerudad_pause_thread(const ShellContext& shell, bool paused,
                          std::optional<std::string> org_name, std::optional<std::string> in_use) {
  BackendRuntime& rt = *shell.rt;
  const LogFn log = shell.log();
  const std::uint16_t port = rt.port.load();
  std::expected<bool, std::string> confirmed = std::unexpected(std::string("no port chosen"));
  if (port != 0) {
    confirmed = parse_pause_answer(
        backend_http_request(port, "POST", "/api/desktop/server-link/rerudad/pause",
                             rt.launch_secret, pause_request_body(paused), seconds(1), seconds(3)));
  }
  if (!confirmed) {
    log(fmt::format("pause={} not taken: {}", paused, confirmed.error()));
    return;
  }
  log(fmt::format("server use of this computer: paused={}", *confirmed));
  // Acts on the state the backend confirmed, not on the one requested. A confirmed resume starts
  // nothing here; the launch thread does that on a later cycle.
  if (*confirmed) {
    // Raised before the stop: otherwise a launch waiting for the lock could pass its check right
    // after the stop and start the connector again.
    rt.rerudad.pause_generation.fetch_add(1);
    stop_rerudad_locked(rt.rerudad, "the owner paused it from the menu bar", log);
  }
  update_menu_bar_on_main(shell.app,
                          ServerUseStatus{std::move(org_name), std::move(in_use), *confirmed}, log);
}

std::function<void(bool, std::optional<std::string>, std::optional<std::string>)>
rerudad_pause_request(const ShellContext& shell) {
  // Captures the context by copy, so the returned function does not depend on the caller's
  // `ShellContext` object still existing.
  return [shell](bool paused, std::optional<std::string> org, std::optional<std::string> in_use) {
    rerudad_pause_thread(shell, paused, std::move(org), std::move(in_use));
  };
}

}  // namespace corvane::desktop
