#pragma once
// The sign-in watch: when the dashboard opens a sign-in page, the shell opens it in the browser
// and polls the backend's status (once a second, at most 900 s) until the sign-in has finished,
// then brings the main window forward. The window state's `status_poll_generation` numbers the
// watches: a watch
// runs only while the counter still holds its own number, so a newer sign-in or a
// corvane-desktop link silently ends an older one. Each watch runs on a thread of its own and
// waits through the shell's clock.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "corvane/shell/core/backend_http.h"
#include "corvane/shell/core/shell_context.h"
#include "corvane/shell/window/external_url.h"

namespace corvane::desktop {

// Ends any watch in progress.
void end_sign_in_watch(WindowState& windows);

// One status poll: the parsed body of a 200 answer, nullopt for anything else.
using StatusFetch = std::function<std::optional<DesktopStatus>(std::uint16_t port)>;
// GET /api/desktop/status with `secret` (connect 2 s, read 5 s).
StatusFetch live_status_fetch(std::optional<std::string> secret);

struct SignInWatch {
  ShellContext shell;  // app, clock and log
  UrlOpenFn open_url = system_url_opener();
  // Unset: live_status_fetch with the shell's launch secret.
  StatusFetch fetch;
  // Unset: bring_main_window_forward with "a finished sign-in", returning to the dashboard.
  std::function<void()> bring_forward;
};

// Polls until a signed-in answer differs from the baseline (the baseline signed out, or another
// `token_expires_at`): true when that happens while `generation` is the current one of
// `windows` and less than 900 s have passed since `start`; false once the generation moves on or
// the time is up. An answer that counts while there is no baseline becomes the baseline. A stop
// request ends the wait (false) at once.
bool wait_for_sign_in(const WindowState& windows, const StatusFetch& fetch, Clock& clock,
                      std::optional<DesktopStatus> baseline, std::uint16_t port,
                      std::uint64_t generation, Clock::TimePoint start, std::stop_token stop = {});

// The watch's body: baseline, then (still current) open the URL and wait; a finished sign-in
// brings the main window forward. A watch superseded before its baseline opens nothing.
void status_poll_thread(const SignInWatch& watch, const std::string& url, std::uint16_t port,
                        std::uint64_t generation, std::stop_token stop = {});

// Without a backend port only opens `url` in the browser; otherwise starts a new watch (which
// ends the one before) on the app's task runner and returns at once.
void spawn_status_poll(const SignInWatch& watch, const std::string& url);

}  // namespace corvane::desktop
