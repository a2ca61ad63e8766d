#pragma once
// The one HTTPS request of a report delivery: POST of the report's JSON with the install id, on
// libcurl. Each call makes its own client: connect time-out 5 s, 10 s for the whole request, no
// redirects followed, https only, peer certificate and host name verified. Only the answer's
// status is kept. Blocks the calling thread; thread-safe.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "corvane/platform/xdg_dirs.h"

namespace corvane::desktop {

inline constexpr std::string_view kReportUserAgent = "corvane-desktop/0.2.30";

struct PostOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{10000};
  // The trusted roots in place of the system's; none: the system's.
  std::optional<std::string> ca_file;
};

// The system's roots, or the file named by SSL_CERT_FILE when it is set, as OpenSSL's own
// programs do (this is how tests reach a fake service with a CA of their own).
PostOptions post_options_from_env(const platform::EnvLookup& env);

// The answer's HTTP status, or the text of the error that prevented one.
std::expected<std::uint16_t, std::string> post_startup_report(const std::string& url,
                                                              const std::string& body,
                                                              const std::string& install_id,
                                                              const PostOptions& options);

}  // namespace corvane::desktop
