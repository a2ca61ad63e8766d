/*
 * Follows a browser sign-in by polling the local backend and comparing each answer with one taken
 * before the browser opened. A new watch takes the next generation number and runs as an app task,
 * which fetches the baseline, opens the URL, polls, and finally brings the main window forward.
 * The generation counter in the window state is the only link between watches: raising it makes
 * older ones stop at their next check, without waiting for their threads.
 */
#include "corvane/shell/window/sign_in_watch.h"

#include <chrono>

#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/window/window_setup.h"

namespace corvane::desktop {
namespace {

using std::chrono::seconds;

constexpr auto kWatchLimit = seconds(900);
constexpr auto kPollPause = seconds(1);

// Needs a baseline, which the caller has checked. If the baseline was signed in with expiry A,
// another answer with A is still the old session, while expiry B means a new sign-in.
bool finished(const DesktopStatus& now, const std::optional<DesktopStatus>& baseline) {
  if (!now.signed_in) return false;
  return !baseline->signed_in || now.token_expires_at != baseline->token_expires_at;
}

}  // namespace

void end_sign_in_watch(WindowState& windows) { ++windows.status_poll_generation; }

StatusFetch live_status_fetch(std::optional<std::string> secret) {
  return [secret = std::move(secret)](std::uint16_t port) -> std::optional<DesktopStatus> {
    auto answer = backend_http_request(port, "GET", "/api/desktop/status", secret, std::nullopt,
                                       seconds(2), seconds(5));
    if (!answer || answer->status != 200) return std::nullopt;
    return parse_desktop_status(answer->body);
  };
}

bool wait_for_sign_in(const WindowState& windows, const StatusFetch& fetch, Clock& clock,
                      std::optional<DesktopStatus> baseline, std::uint16_t port,
                      std::uint64_t generation, Clock::TimePoint start, std::stop_token stop) {
  auto current = [&] {
    return windows.status_poll_generation.load() == generation && clock.now() - start < kWatchLimit;
  };
  while (current()) {
    if (auto status = fetch(port)) {
      if (!baseline) {
        baseline = *status;
      } else if (finished(*status, baseline)) {
        // The fetch itself can take seconds, so the watch is checked again: an answer that arrives
        // after a newer watch began, or after the limit, does not count.
        return current();
      }
    }
    if (!clock.wait_for(kPollPause, stop)) return false;
  }
  return false;
}

void status_poll_thread(const SignInWatch& watch, const std::string& url, std::uint16_t port,
                        std::uint64_t generation, std::stop_token stop) {
  Clock& clock = watch.shell.clock ? *watch.shell.clock : system_clock();
  const StatusFetch fetch =
      watch.fetch ? watch.fetch : live_status_fetch(watch.shell.launch_secret());
  // Taken before the browser opens; otherwise a quick sign-in could become the baseline itself and
  // never be seen as a change.
  const std::optional<DesktopStatus> baseline = fetch(port);
  if (watch.shell.windows->status_poll_generation.load() != generation) return;
  open_in_browser(url, watch.open_url);
  if (!wait_for_sign_in(*watch.shell.windows, fetch, clock, baseline, port, generation,
                        clock.now(), stop)) {
    return;
  }
  if (watch.bring_forward) {
    watch.bring_forward();
  } else {
    bring_main_window_forward(watch.shell, "a finished sign-in", true);
  }
}

void spawn_status_poll(const SignInWatch& watch, const std::string& url) {
  const std::uint16_t port = watch.shell.backend_port();
  if (port == 0) {
    open_in_browser(url, watch.open_url);
    return;
  }
  // Numbered here and not in the task, so that the latest call wins whatever order the threads
  // start in.
  const std::uint64_t generation = ++watch.shell.windows->status_poll_generation;
  spawn_app_task(
      watch.shell.app, "sign-in watch",
      [watch, url, port, generation](std::stop_token stop) {
        status_poll_thread(watch, url, port, generation, stop);
      },
      watch.shell.log());
}

}  // namespace corvane::desktop
