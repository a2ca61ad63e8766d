#pragma once
// The start-up failure report and its pending form as they are sent and stored: compact JSON
// with a fixed key order, and the strict reading of `startup-failure.json` back (any white space
// and key order, unknown keys ignored; a missing, repeated or mistyped key makes it unreadable).
// Pure; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/shell/diagnostics/startup_report_request.h"

namespace corvane::desktop {

// "exited_during_startup", "startup_deadline", "spawn_failed".
std::string_view startup_failure_reason_name(StartupFailureReason reason);

struct Report {
  std::string app_version;
  std::string os;
  std::string arch;
  StartupFailureReason reason = StartupFailureReason::ExitedDuringStartup;
  std::optional<std::string> exit_status;
  double elapsed_s = 0;
  std::int64_t occurred_at = 0;
  std::string backend_log;
  std::string desktop_log;
  bool operator==(const Report&) const = default;
};

struct Pending {
  std::uint32_t attempts = 0;
  Report report;
  bool operator==(const Pending&) const = default;
};

// {"app_version":..,"os":..,"arch":..,"reason":..,"exit_status":..,"elapsed_s":..,
// "occurred_at":..,"backend_log":..,"desktop_log":..}; elapsed_s in its shortest form with ".0"
// on whole values. Invalid UTF-8 in a text is replaced, never thrown.
std::string serialize_report(const Report& report);
// {"attempts":N,"report":{...}}
std::string serialize_pending(const Pending& pending);
// nullopt when the text is not a readable Pending.
std::optional<Pending> parse_pending(std::string_view text);

}  // namespace corvane::desktop
