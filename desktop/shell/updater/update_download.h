#pragma once
// Downloading an update archive with resume. Each attempt streams into target + ".download";
// target + ".download-source" records the address and the validator (strong ETag, else
// Last-Modified) of the answer that started the file, and a later attempt resumes with Range and
// If-Range only when both match. A server that ignores the Range, or whose validator changed,
// answers 200 and the file starts afresh. The retry loop makes at most 20 attempts and gives up
// after 3 failures in a row without new bytes, pausing 10 s on the injected clock between them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/common/clock.h"
#include "corvane/common/error.h"
#include "corvane/framework/http_fetch.h"

namespace corvane::desktop {

struct DownloadOutcome {
  std::uint64_t bytes = 0;    // the archive's size
  std::uint64_t resumed = 0;  // where the successful attempt started
};

struct DownloadTimeouts {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds read{60000};
  std::chrono::milliseconds total{1800000};
};

inline constexpr const char* kDownloadUserAgent = "corvane-desktop/0.2.30";

// target + ".download", target + ".download-source".
std::pair<std::filesystem::path, std::filesystem::path> download_side_paths(
    const std::filesystem::path& target);
// Deletes both side files, ignoring failures.
void remove_partial_download(const std::filesystem::path& target);
// The two lines of the side record.
std::string side_record_text(std::string_view url, std::string_view validator);

std::optional<std::string> response_validator(const framework::ResponseHead& head);

struct ContentRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> total;  // none for "*"
};
std::optional<ContentRange> parse_content_range(std::string_view value);
// The total of "bytes */N".
std::optional<std::uint64_t> parse_unsatisfied_range(std::string_view value);

// Progress in whole percent, reported only when the percent changes (once per attempt: call
// reset()). 0 while the total is unknown.
class DownloadProgress {
 public:
  explicit DownloadProgress(std::function<void(std::uint64_t percent)> report)
      : report_(std::move(report)) {}
  void reset() { last_.reset(); }
  void update(std::uint64_t done, bool known, std::uint64_t total);

 private:
  std::function<void(std::uint64_t)> report_;
  std::optional<std::uint64_t> last_;
};

// One attempt. `made_progress` is set when any byte of the body was written. A stop request
// ends it at the next part of the body (an error; the partial file is kept for a resume).
Result<DownloadOutcome> download_update_file(const std::string& url,
                                             const std::filesystem::path& target,
                                             const DownloadTimeouts& timeouts,
                                             bool accept_any_certificate, bool& made_progress,
                                             DownloadProgress& progress, std::stop_token stop = {});

struct DownloadPlan {
  std::string url;
  std::filesystem::path target;
  DownloadTimeouts timeouts;
  bool accept_any_certificate = false;
  int max_attempts = 20;
  int max_idle_failures = 3;
  std::chrono::seconds pause{10};
  // Ends the attempt under way and the pauses between attempts.
  std::stop_token stop;
};

// The attempts as described above. `log` gets "update download attempt {} failed: {}; retrying";
// `before_attempt` is called with the attempt's number (for its own log line).
Result<DownloadOutcome> download_with_retries(const DownloadPlan& plan, DownloadProgress& progress,
                                              Clock& clock,
                                              const std::function<void(int)>& before_attempt,
                                              const std::function<void(const std::string&)>& log);

}  // namespace corvane::desktop
