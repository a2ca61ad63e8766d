#pragma once
// The shell's HTTP client to its local backend, and the readers of the backend's answers.
//
// `backend_http_request` sends one HTTP/1.0 request to 127.0.0.1:port with `Connection: close`
// and reads the whole answer until the backend closes the connection: no redirects, no chunked
// decoding, no TLS. The launch secret travels as `X-Corvane-Desktop-Key`. The answer must be
// UTF-8 text of at most 1 MiB, and the whole exchange must end within an overall deadline; a
// method, path or secret holding a control character (CR and LF among them) is refused before
// anything is sent. The request error carries the system's error text; the function never
// retries and never logs.
//
// Thread-safety: every function may be called from any thread at the same time; each request
// uses its own connection, closed on every path.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/clock.h"
#include "corvane/common/error.h"

namespace corvane::desktop {

struct BackendAnswer {
  std::uint16_t status = 0;  // 0 when the status line is missing or unreadable
  std::string body;          // everything after the first blank line; empty when none
};

inline constexpr std::string_view kDesktopKeyHeader = "X-Corvane-Desktop-Key";
inline constexpr std::size_t kMaxBackendAnswer = 1 << 20;

struct BackendHttpLimits {
  Clock::Duration overall = std::chrono::seconds(30);  // connect, send and read together
  std::size_t max_answer = kMaxBackendAnswer;          // bytes, headers included
  Clock* clock = nullptr;                              // null: the system clock
};

// `path` must begin with "/" and hold no blank or control character; both time-outs must be
// above zero. `body`, when given, is sent as application/json.
Result<BackendAnswer> backend_http_request(std::uint16_t port, std::string_view method,
                                           std::string_view path,
                                           const std::optional<std::string>& launch_secret,
                                           const std::optional<std::string>& body,
                                           Clock::Duration connect_timeout,
                                           Clock::Duration read_timeout,
                                           const BackendHttpLimits& limits = {});

// The request text exactly as it is sent; fails for an unsafe method, path or secret.
Result<std::string> build_backend_request(std::uint16_t port, std::string_view method,
                                          std::string_view path,
                                          const std::optional<std::string>& launch_secret,
                                          const std::optional<std::string>& body);

// The answer's status (the second white-space separated piece, an unsigned 16-bit number with
// an optional "+") and body (after the first CR LF CR LF).
BackendAnswer parse_backend_answer(std::string_view answer);

struct DesktopStatus {
  bool signed_in = false;
  std::optional<std::string> token_expires_at;  // kept exactly as the backend sent it
  bool operator==(const DesktopStatus&) const = default;
};
// Present only when the body is an object whose `data` is an object with a boolean
// `signed_in`; `token_expires_at` only when it is a string there.
std::optional<DesktopStatus> parse_desktop_status(std::string_view body);

// The active agent work of GET /api/desktop/activity: the sum of `active_turns`,
// `active_flow_runs` and `active_background_commands` in `data` (each counting only as a
// non-negative integer), capped at 4294967295. A 404 counts 0; another status than 200 gives
// "the activity endpoint answered {}"; a request error gives its text.
std::expected<std::uint32_t, std::string> parse_activity_count(const Result<BackendAnswer>& answer);

// True for exactly "about:blank", or an http URL whose host is 127.0.0.1 or localhost and whose
// explicit port is `port`.
bool is_backend_origin(std::string_view url, std::uint16_t port);

}  // namespace corvane::desktop
