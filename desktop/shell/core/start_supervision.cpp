/*
 * Watches one backend start by polling and turns its outcome into a SupervisionEnd. Each round
 * asks for the status first, then weighs a port conflict, an early exit and the deadline in that
 * order before it pauses. A conflict can move the backend to another port, and the same loop then
 * polls there. After the first ready answer a second loop waits for health under the same
 * deadline. Repeated superseded checks keep an outdated supervision from acting on a newer start.
 */
#include "corvane/shell/core/start_supervision.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "corvane/common/ascii.h"

namespace corvane::desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kStartDeadline = seconds(300);
constexpr auto kPollPause = milliseconds(250);
constexpr auto kHealthPause = seconds(1);
constexpr std::array<std::uint16_t, 4> kPortRange = {47080, 47081, 47082, 47083};

double seconds_since(Clock& clock, Clock::TimePoint instant) {
  return std::chrono::duration<double>(clock.now() - instant).count();
}

}  // namespace

std::string_view start_probe_name(StartProbe probe) {
  switch (probe) {
    case StartProbe::Ready:
      return "Ready";
    case StartProbe::Foreign:
      return "Foreign";
    case StartProbe::NotYet:
      return "NotYet";
  }
  return "NotYet";
}

StartProbe classify_status_answer(const Result<std::uint16_t>& status, bool laptop) {
  if (!status) return StartProbe::NotYet;
  switch (*status) {
    case 200:
      return StartProbe::Ready;
    case 404:
      // In laptop mode a 404 means polling goes on; otherwise an answer without this route is
      // enough to count as ready.
      return laptop ? StartProbe::NotYet : StartProbe::Ready;
    case 401:
      // The poll carries the launch secret, so a 401 means the listener does not accept it and is
      // taken for another program.
      return StartProbe::Foreign;
    default:
      return StartProbe::NotYet;
  }
}

std::string exit_text(std::uint32_t code) {
  // For example, 3221225477 has bit 31 set and prints as 0xc0000005, while 1 prints as 1.
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:08x}", code);
  return fmt::format("exit code: {}", code);
}

bool is_port_conflict_line(std::string_view line, std::uint16_t port) {
  return ascii_lower(line).find("already in use") != std::string::npos &&
         line.find(std::to_string(port)) != std::string_view::npos;
}

SupervisionEnd supervise_backend_start(SupervisionHost& host, const SupervisionOptions& options) {
  Clock& clock = host.clock();
  // Fixed once for the whole supervision: a move to another port does not extend it. After a move
  // at 200 s, the new backend has 100 s left of the default 300.
  const auto deadline =
      clock.now() + (options.start_deadline ? *options.start_deadline : kStartDeadline);
  std::uint16_t port = options.port;
  bool pinned = options.pinned;

  for (;;) {
    if (host.superseded()) return SupervisionEnd::Superseded;
    const StartProbe probe = classify_status_answer(host.poll_status(port), options.laptop);
    if (probe == StartProbe::Ready) break;

    const std::optional<std::uint32_t> exit_code = host.backend_exit_code();
    bool conflict_line = false;
    // The host hands out each log line once, so a conflict must be acted on in the round that
    // reads it.
    for (const std::string& line : host.new_backend_log_lines()) {
      if (is_port_conflict_line(line, port)) conflict_line = true;
    }
    // The port is tested only after the backend has ended, because a live backend would hold it
    // itself. A port still taken then belongs to someone else.
    const bool port_taken = exit_code && !host.port_free(port);

    // Judged before the plain exit below, since a backend that lost its port may have exited too
    // and would otherwise be reported as an early exit.
    if (conflict_line || port_taken || probe == StartProbe::Foreign) {
      std::optional<std::uint16_t> move_to;
      bool none_free = false;
      std::string decision = "GiveUp";
      if (!pinned) {
        // Takes the first free port other than the current one: from 47080, with 47081 busy and
        // 47082 free, it picks 47082. A pinned launch skips the search, leaving move_to empty and
        // none_free false, which leads to GaveUp.
        for (std::uint16_t candidate : kPortRange) {
          if (candidate != port && host.port_free(candidate)) {
            move_to = candidate;
            break;
          }
        }
        none_free = !move_to;
        decision = move_to ? fmt::format("MoveTo({})", *move_to) : "PortsBusy";
      }
      host.log(fmt::format("port {} is taken by someone else ({}); {}", port,
                           start_probe_name(probe), decision));
      // A conflict line or a foreign answer does not prove that the backend has ended, so it is
      // stopped before any move.
      host.stop_backend();
      const std::string message = fmt::format("port {} taken by another process", port);
      if (none_free) {
        host.call_failed_hook(FailureCode::PortsBusy);
        return SupervisionEnd::PortsBusy;
      }
      if (!move_to) {
        host.call_failed_hook(FailureCode::StartFailed);
        host.begin_startup_report(StartupFailureReason::ExitedDuringStartup, message);
        return SupervisionEnd::GaveUp;
      }
      if (auto moved = host.move_backend_to(*move_to); !moved) {
        host.log(fmt::format("backend respawn failed: {}", moved.error().message));
        host.call_failed_hook(FailureCode::StartFailed);
        host.begin_startup_report(
            StartupFailureReason::ExitedDuringStartup,
            fmt::format("respawn on port {} failed: {}", *move_to, moved.error().message));
        return SupervisionEnd::RespawnFailed;
      }
      // Changed only once the move has succeeded; the next round polls the new port at once,
      // without a pause.
      port = *move_to;
      pinned = true;  // a second conflict in this supervision gives up
      continue;
    }

    if (exit_code) {
      // A backend stopped by another start (a restart racing this one) is not a failure.
      if (host.superseded()) return SupervisionEnd::Superseded;
      const std::string text = exit_text(*exit_code);
      host.log(fmt::format("backend exited during startup ({})", text));
      host.call_failed_hook(FailureCode::StartFailed);
      host.begin_startup_report(StartupFailureReason::ExitedDuringStartup, text);
      return SupervisionEnd::ExitedEarly;
    }
    // Checked after the poll, so a backend that answers in the last round still counts as ready.
    if (clock.now() > deadline) {
      host.log("backend not ready before the startup deadline");
      host.call_failed_hook(FailureCode::StartFailed);
      host.begin_startup_report(StartupFailureReason::StartupDeadline, std::nullopt);
      return SupervisionEnd::Deadline;
    }
    if (!clock.wait_for(kPollPause, options.stop)) return SupervisionEnd::Superseded;
  }

  // A restart asked for during the last poll owns the next backend: this one is on its way out.
  if (host.superseded()) return SupervisionEnd::Superseded;
  host.log(fmt::format("ready (/api/desktop/status) after {:.2f}s",
                       seconds_since(clock, options.launch_instant)));
  host.on_ready(port);
  // Running out of time here is not a failure: the loop just ends and the follow-up work starts
  // anyway.
  while (clock.now() < deadline && !host.health_ok(port)) {
    if (host.superseded()) return SupervisionEnd::Superseded;
    if (!clock.wait_for(kHealthPause, options.stop)) return SupervisionEnd::Superseded;
  }
  // The follow-up work (status report, update checks, connector) belongs to the newer start.
  if (host.superseded()) return SupervisionEnd::Superseded;
  host.log(fmt::format("fully started (/api/healthcheck) after {:.2f}s",
                       seconds_since(clock, options.launch_instant)));
  host.on_fully_started(port);
  return SupervisionEnd::FullyStarted;
}

}  // namespace corvane::desktop
