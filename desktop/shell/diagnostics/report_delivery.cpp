/*
 * Settles the stored report in one pass. send_startup_report decides from the file's presence, the
 * base URL and the user's consent whether to send; attempt_locked then reads the file, posts the
 * report and removes or rewrites the file, and delivery_log_line turns the outcome into text.
 * report_lock is held from the read to the settling, the post included, so a second delivery waits
 * for the whole request and then meets the settled file.
 */
#include "corvane/shell/diagnostics/report_delivery.h"

#include <fmt/format.h>

#include <fstream>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "corvane/common/atomic_file.h"
#include "corvane/common/utf8.h"
#include "corvane/shell/diagnostics/install_id.h"
#include "corvane/shell/diagnostics/pending_report.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMaxSends = 10;

void remove_quietly(const fs::path& path) {
  // The error_code overload does not throw on a file system error, so a failed removal leaves the
  // caller's outcome as it was.
  std::error_code ec;
  fs::remove(path, ec);
}

// Removes the file; when it cannot be removed, empties it instead (an empty file is
// unreadable, so it is never sent).
Result<void> remove_or_empty(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (!ec || ec == std::errc::no_such_file_or_directory) return {};
  // Kept before the second try, so that the caller gets the reason the removal failed.
  const std::string removal = ec.message();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Opening with trunc does the emptying; a failed open or flush makes the stream test false.
  if (out && out.flush()) return {};
  return fail(removal);
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // A view into `text`, valid no longer than that text: " a/ " has first 1 and last 2, so 2
  // characters remain.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The caller holds report_lock.
DeliveryOutcome attempt_locked(const fs::path& data_dir, const std::string& url,
                               const std::string& install_id, const PostFn& post) {
  const fs::path file = data_dir / kPendingReportFile;
  auto text = files::read_file(file);
  // Another delivery may have settled the file between the caller's exists check and the lock;
  // that is no error and gives no log line.
  if (!text) return NoReport{};
  auto pending = parse_pending(*text);
  if (!pending) {
    remove_quietly(file);
    return Dropped{"unreadable report"};
  }
  // Serialized anew from the parsed report, so the attempt count and unknown keys of the stored
  // text are not sent.
  const auto answer = post(url, serialize_report(pending->report), install_id);
  std::string reason;
  if (answer) {
    const std::uint16_t status = *answer;
    if (status >= 200 && status <= 299) {
      remove_quietly(file);
      return Sent{};
    }
    // These statuses reject the content itself, so the same body would be refused again. Others,
    // such as 500 or 302, fall through and count as a failed send.
    if (status == 400 || status == 413 || status == 422) {
      remove_quietly(file);
      return Dropped{fmt::format("refused ({})", status)};
    }
    reason = fmt::format("answered {}", status);
  } else {
    reason = answer.error();
  }
  // A stored count at the 32-bit maximum stays there instead of wrapping back to a fresh one.
  const std::uint32_t sends = pending->attempts == std::numeric_limits<std::uint32_t>::max()
                                  ? pending->attempts
                                  : pending->attempts + 1;
  // The count already includes this send: a stored 9 that fails again gives 10 and the file goes,
  // while a stored 8 is kept as 9.
  if (sends >= kMaxSends) {
    remove_quietly(file);
    return Dropped{fmt::format("{}; gave up after {} sends", reason, sends)};
  }
  pending->attempts = sends;
  if (auto written = write_pending_report(data_dir, *pending); !written) {
    return Dropped{fmt::format("{}; not kept: {}", reason, written.error().message)};
  }
  return Kept{std::move(reason), sends};
}

}  // namespace

TelemetryConsent read_telemetry_consent(const fs::path& data_dir) {
  auto text = files::read_file(data_dir / "desktop-telemetry.json");
  if (!text || !utf8::is_valid(*text)) return TelemetryConsent::Allowed;
  // With exceptions off, malformed text gives a discarded value, which the is_object test turns
  // away.
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return TelemetryConsent::Allowed;
  const auto it = j.find("telemetryToCorvane");
  // The type is tested before get<bool>, which throws on other types; the string "false" or the
  // number 0 therefore leaves sending allowed.
  if (it != j.end() && it->is_boolean() && !it->get<bool>()) return TelemetryConsent::Refused;
  return TelemetryConsent::Allowed;
}

std::string startup_failures_url(std::string_view base_url) {
  std::string_view base = trim(base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/api/desktop/startup-failures";
}

std::optional<std::string> delivery_log_line(const DeliveryOutcome& outcome) {
  struct Line {
    std::optional<std::string> operator()(const NoReport&) const { return std::nullopt; }
    std::optional<std::string> operator()(const Sent&) const {
      return "startup failure report sent";
    }
    std::optional<std::string> operator()(const Kept& k) const {
      return fmt::format("startup failure report kept for the next launch ({}; {} sends)", k.reason,
                         k.sends);
    }
    std::optional<std::string> operator()(const Dropped& d) const {
      return fmt::format("startup failure report dropped: {}", d.reason);
    }
  };
  return std::visit(Line{}, outcome);
}

void send_startup_report(const fs::path& data_dir, const std::optional<std::string>& base_url,
                         const DeliveryLog& log, const PostFn& post) {
  const fs::path file = data_dir / kPendingReportFile;
  std::error_code ec;
  if (!fs::exists(file, ec)) return;  // also when its information cannot be read
  // Tested before the consent, so a test launch leaves the file alone even where sending is
  // refused.
  if (!base_url) {
    log("startup failure report kept: test launch without a provisioner override");
    return;
  }
  if (read_telemetry_consent(data_dir) == TelemetryConsent::Refused) {
    Result<void> removed;
    {
      std::lock_guard lock(report_lock());
      removed = remove_or_empty(file);
    }
    if (removed) {
      log("startup failure report dropped: sending diagnostics to Corvane is off");
    } else {
      log(
          fmt::format("startup failure report not sent (sending diagnostics to Corvane is off) "
                      "and could not be removed: {}",
                      removed.error().message));
    }
    return;
  }
  // Reached after the consent check because current_install_id makes and stores an id where there
  // is none yet.
  const std::string install_id = current_install_id(data_dir);
  const std::string url = startup_failures_url(*base_url);
  DeliveryOutcome outcome;
  {
    std::lock_guard lock(report_lock());
    outcome = attempt_locked(data_dir, url, install_id, post);
  }
  if (auto line = delivery_log_line(outcome)) log(*line);
}

}  // namespace corvane::desktop
