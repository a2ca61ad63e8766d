#pragma once
// The server's use of this computer as the backend reports it in every launch answer, the
// label cleaner for the texts the tray shows, and the pause request's body and answer. Pure;
// thread-safe.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/common/error.h"
#include "corvane/shell/core/backend_http.h"

namespace corvane::desktop {

// The tray's view of the server's use of this computer. The empty status has no organisation,
// no in-use text and is not paused.
struct ServerUseStatus {
  std::optional<std::string> org_name;
  std::optional<std::string> in_use;
  bool paused = false;
  bool operator==(const ServerUseStatus&) const = default;
};

// A JSON text trimmed of white space, refused when empty or when it holds a control character
// or a direction mark; longer than 80 characters it is cut to 79 (trailing white space removed)
// and "…".
std::optional<std::string> display_label(const nlohmann::json& value);

// From a launch answer: the empty status unless it is HTTP 200 with JSON whose `success` is
// true; then `org_name` and `in_use` through display_label and `paused` only as a boolean.
ServerUseStatus parse_server_use_status(const Result<BackendAnswer>& answer);

// {"paused":true} or {"paused":false}.
std::string pause_request_body(bool paused);

// The pause state the backend now holds, or the first fault ("backend unreachable (Kind)",
// "backend answered HTTP N", "the answer is not JSON", "the answer is not a success",
// "paused is missing").
std::expected<bool, std::string> parse_pause_answer(const Result<BackendAnswer>& answer);

}  // namespace corvane::desktop
