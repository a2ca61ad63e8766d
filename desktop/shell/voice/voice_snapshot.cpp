/*
 * Decides whether a request to look at the main window is refused, and with which reason. One
 * overload holds the rules and works on plain values; the other gathers those values from the
 * app's managed state and hands them on. Both end in an error for any input, so callers can tell a
 * refusal from an admitted request only by its text.
 */
#include "corvane/shell/voice/voice_snapshot.h"

#include <fmt/format.h>

#include "corvane/shell/core/backend_state.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/window/dashboard_url.h"
#include "corvane/shell/window/main_window.h"

namespace corvane::desktop {

// Any value other than NotMainWindow is named NotDashboard here and in refusal_message, so a new
// enum value needs its own branch in both.
std::string_view refusal_name(SnapshotRefusal refusal) {
  return refusal == SnapshotRefusal::NotMainWindow ? "NotMainWindow" : "NotDashboard";
}

std::string_view refusal_message(SnapshotRefusal refusal) {
  return refusal == SnapshotRefusal::NotMainWindow
             ? "Only the main Corvane window can be looked at."
             : "The main window is not showing the Corvane dashboard.";
}

Result<nlohmann::json> voice_snapshot_main_window(std::string_view caller,
                                                  const std::optional<std::string>& main_url,
                                                  std::uint16_t port, const LogFn& log) {
  std::optional<SnapshotRefusal> refusal;
  // The caller is checked first: a request from "docs" is refused as NotMainWindow even when the
  // address or port is unusable too. The address is classified only when there is one and the port
  // is not 0.
  if (caller != "main") {
    refusal = SnapshotRefusal::NotMainWindow;
  } else if (!main_url || port == 0 || classify_dashboard_url(*main_url, port) != kDashboardPage) {
    refusal = SnapshotRefusal::NotDashboard;
  }
  if (refusal) {
    if (log) log(fmt::format("voice snapshot refused for {}: {}", caller, refusal_name(*refusal)));
    return fail(std::string(refusal_message(*refusal)));
  }
  return fail("Looking at the screen is available on macOS only.");
}

Result<nlohmann::json> voice_snapshot_main_window(const framework::App& app,
                                                  const std::string& caller) {
  // Stays empty when no VoiceSnapshotLog is registered; the refusal is then returned without a log
  // line.
  LogFn log;
  if (auto sink = app.try_state<VoiceSnapshotLog>()) log = sink->log;
  const auto windows = app_window_state(app);
  return voice_snapshot_main_window(caller, windows ? main_window_url(*windows) : std::nullopt,
                                    app_backend_port(app), log);
}

}  // namespace corvane::desktop
