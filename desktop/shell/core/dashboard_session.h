#pragma once
// The main window's two pages: the dashboard, opened through the backend's session start with a
// one-time code, and the shell's start page in one of its states. Pure text work plus one
// injected request for the session code, so every rule is testable without a backend.
// Thread-safe: the functions keep no state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/error.h"

namespace corvane::desktop {

// application/x-www-form-urlencoded: a blank becomes "+", every byte other than ASCII letters,
// digits and "*-._" is percent-encoded.
std::string form_encode(std::string_view text);

// http://127.0.0.1:PORT + path + ("&" or "?") + "desktop=1".
std::string dashboard_url(std::uint16_t port, std::string_view path);

// The code of a session-code answer body: data.code, 1 to 128 of A-Z a-z 0-9 - _.
std::optional<std::string> parse_session_code(std::string_view body);

// http://127.0.0.1:PORT/api/desktop/session/start?code=...&next=...
std::string start_url(std::uint16_t port, std::string_view code, std::string_view next);

struct SessionCodeReply {
  std::uint16_t status = 0;
  std::string body;
};
// POST /api/desktop/session/code with the launch secret (connect 1 s, read 2 s).
using SessionCodeRequest = std::function<Result<SessionCodeReply>()>;
using LogLine = std::function<void(std::string_view)>;

// The URL that opens the dashboard at `path`: the start URL with a fresh code, or the plain
// dashboard URL when no code can be had (logged unless the code was merely malformed).
std::string open_dashboard_session(std::uint16_t port, std::string_view path,
                                   const SessionCodeRequest& request, const LogLine& log);

// The start page at `start_page` (index.html at the embedded pages' origin) with `state` and,
// when given, `logs`, both form-encoded.
std::string state_page_url(std::string_view start_page, std::string_view state,
                           const std::optional<std::string>& logs_folder);

// "window.location.replace(<url as a JSON string>);"
std::string location_replace_script(std::string_view url);
// "window.corvaneFailed && window.corvaneFailed(<text>, <code>);" with JSON string literals.
std::string failed_hook_script(std::string_view text, std::string_view code);

// `url` with every query value withheld, for the desktop log: the session start URL carries a
// one-time code that must not be written to a file.
std::string url_for_log(std::string_view url);

}  // namespace corvane::desktop
