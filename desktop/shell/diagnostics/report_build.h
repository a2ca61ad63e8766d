#pragma once
// Building a start-up failure report: the cleaned tails of `backend.log` and `desktop.log` from
// this launch's offsets, the failure's fields, and the 64 KiB cap on the whole JSON. Reads the
// logs without a lock while others append; never fails (an unreadable log gives an empty
// excerpt). Thread-safe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "corvane/shell/diagnostics/report_record.h"

namespace corvane::log_redaction {
class RedactionWorkspace;
}

namespace corvane::desktop {

inline constexpr std::uint64_t kLogWindowBytes = 262144;
inline constexpr std::size_t kReportCapBytes = 65536;

struct StartupFailure {
  std::optional<std::string> exit_status;
  double elapsed_seconds = 0;
  StartupFailureReason reason = StartupFailureReason::ExitedDuringStartup;
};

// The excerpt of `path` from `start_offset` (0 when the file has since shrunk below it), read
// from at most the last 256 KiB (a cut first line dropped), decoded as UTF-8 with U+FFFD for
// invalid bytes, debug records dropped, redacted, then at most `max_lines` lines and
// `max_bytes` bytes. `workspace`, when given, is the redactor's for this and the caller's other
// texts.
std::string read_log_tail(const std::filesystem::path& path, std::uint64_t start_offset,
                          std::size_t max_lines, std::size_t max_bytes,
                          log_redaction::RedactionWorkspace* workspace = nullptr);

// Whole seconds since 1970 of `when`; 0 before 1970.
std::int64_t occurred_at_seconds(std::chrono::system_clock::time_point when);

// The report for `failure`; the exit status is redacted too, since it may carry the backend's
// own text. The longer excerpt is halved until the JSON fits 64 KiB or both are empty.
Report build_startup_report(const std::filesystem::path& data_dir, std::uint64_t backend_offset,
                            std::uint64_t desktop_offset, const std::string& app_version,
                            const std::string& os, const StartupFailure& failure,
                            std::int64_t occurred_at);

}  // namespace corvane::desktop
