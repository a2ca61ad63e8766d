#pragma once
// The backend's answer to the connector's launch poll, checked field by field, and the few
// texts the server link builds from backend answers: the CamelCase kind of a transport failure
// and the escaped form of backend text that reaches a log line. Pure; thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvane/common/error.h"
#include "corvane/shell/core/backend_http.h"

namespace corvane::desktop {

// One launch the backend asked for; every field has passed its check.
struct RerudadLaunch {
  std::string fingerprint;
  std::string endpoint;
  std::string tunnel_key;
  std::array<std::uint8_t, 4> control_ip{};
  std::uint16_t control_port = 0;
  std::uint8_t slot = 0;
  bool operator==(const RerudadLaunch&) const = default;
};

// "127.0.0.1:9000".
std::string control_address_text(const RerudadLaunch& launch);

struct LaunchNotWanted {
  bool operator==(const LaunchNotWanted&) const = default;
};
struct LaunchRefused {
  std::string text;
  bool operator==(const LaunchRefused&) const = default;
};
struct LaunchUnreachable {
  std::string text;
  bool operator==(const LaunchUnreachable&) const = default;
};
using RerudadLaunchAnswer =
    std::variant<RerudadLaunch, LaunchNotWanted, LaunchRefused, LaunchUnreachable>;

// Checks in a fixed order and names the first fault: "backend unreachable (Kind)",
// "backend answered HTTP N", then the answer's own faults ("run is missing", ...).
RerudadLaunchAnswer parse_rerudad_launch(const Result<BackendAnswer>& answer);

// The kind of a failed backend request as one CamelCase word: ConnectionRefused, TimedOut,
// ConnectionReset, InvalidData, InvalidInput, ..., Other.
std::string transport_failure_kind(const Error& error);

// `text` with every control character (U+0000-U+001F, U+007F-U+009F) and every byte that is not
// valid UTF-8 written as \xNN or \u00NN, and "\" doubled, so a backend text cannot break or
// forge a log line.
std::string log_safe_text(std::string_view text);

// True for U+0000-U+001F and U+007F-U+009F.
constexpr bool is_control_code_point(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace corvane::desktop
