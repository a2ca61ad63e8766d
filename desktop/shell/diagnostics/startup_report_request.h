#pragma once
// Why a start failed, and what the failed-start path hands to the report thread: kept apart from
// diagnostics_services.h so that the report's own parts need not see the shell's entry points.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::desktop {

enum class StartupFailureReason : std::uint8_t {
  ExitedDuringStartup = 0,
  StartupDeadline = 1,
  SpawnFailed = 2,
};

// What the failed-start path hands to the report thread.
struct StartupReportRequest {
  std::filesystem::path data_dir;
  std::uint64_t backend_log_offset = 0;
  std::uint64_t desktop_log_offset = 0;
  std::optional<std::string> provisioner_base_url;
  std::string version;
  StartupFailureReason reason = StartupFailureReason::ExitedDuringStartup;
  std::optional<std::string> exit_text;
  double seconds_since_launch = 0;
};

}  // namespace corvane::desktop
