#pragma once
// Delivery of the pending start-up failure report to the provisioning service under the user's
// consent: one attempt sends the one pending report at most once and settles the file (removed
// when accepted, refused, unreadable, given up or not allowed; kept with a raised count when the
// send failed). A report is sent at most ten times. Every outcome is one log line, written after
// report_lock is released. Thread-safe; runs on the report and status threads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::desktop {

// Sending is refused only when `desktop-telemetry.json` is UTF-8 JSON holding an object whose
// `telemetryToCorvane` is the boolean false.
enum class TelemetryConsent { Allowed, Refused };
TelemetryConsent read_telemetry_consent(const std::filesystem::path& data_dir);

// base (trimmed, trailing "/" removed) + "/api/desktop/startup-failures".
std::string startup_failures_url(std::string_view base_url);

struct NoReport {};
struct Sent {};
struct Kept {
  std::string reason;
  std::uint32_t sends = 0;
};
struct Dropped {
  std::string reason;
};
using DeliveryOutcome = std::variant<NoReport, Sent, Kept, Dropped>;

// The outcome's desktop-log line; none for NoReport.
std::optional<std::string> delivery_log_line(const DeliveryOutcome& outcome);

// (url, body, install id) -> the answer's status or the error's text.
using PostFn = std::function<std::expected<std::uint16_t, std::string>(
    const std::string& url, const std::string& body, const std::string& install_id)>;
using DeliveryLog = std::function<void(std::string_view line)>;

// One delivery attempt. `base_url` none: a test launch without a provisioner override, which
// keeps the file untouched.
void send_startup_report(const std::filesystem::path& data_dir,
                         const std::optional<std::string>& base_url, const DeliveryLog& log,
                         const PostFn& post);

}  // namespace corvane::desktop
