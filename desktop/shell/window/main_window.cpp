/*
 * Moves the main window between the embedded start page and the dashboard served by the backend.
 * Dashboard URLs are made by `open_dashboard_session_for`, which asks the backend for a session
 * code, and are then given to the window. `on_main_page_load` closes the loop: it sees each load
 * start and finish, and sends the window back to the dashboard when it has strayed or when the
 * startup page is no longer needed. For a refused launch, `await_failed_hook` has to succeed
 * before `call_failed_hook` can reach the page.
 */
#include "corvane/shell/window/main_window.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>

#include "corvane/framework/embedded_origin.h"
#include "corvane/shell/core/backend_http.h"
#include "corvane/shell/core/backend_state.h"
#include "corvane/shell/core/dashboard_session.h"
#include "corvane/shell/core/data_dir.h"
#include "corvane/shell/core/desktop_log.h"
#include "corvane/shell/window/dashboard_url.h"
#include "corvane/shell/window/docs_window.h"

namespace corvane::desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The `state` query value of a start-page URL, when it is one.
std::optional<std::string> start_page_state(std::string_view url) {
  // No value means that this is not a start page; an empty string means a start page that names no
  // state. The caller treats the empty one as "starting".
  if (!framework::is_embedded_url(url)) return std::nullopt;
  const auto q = url.find('?');
  std::string_view path = url.substr(0, q);
  if (!path.ends_with("/index.html") && !path.ends_with("://localhost/") &&
      !path.ends_with("://localhost")) {
    return std::nullopt;
  }
  if (q == std::string_view::npos) return std::string();
  // Takes the text between `?` and `#`. Without a `#` the length is huge and `substr` cuts it at
  // the end, so `?state=failed&logs=x` gives `state=failed&logs=x`.
  std::string_view query = url.substr(q + 1, url.find('#', q) - q - 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The first `state` wins and is returned as written, without percent-decoding; 6 is the length
    // of `state=`.
    if (pair.starts_with("state=")) return std::string(pair.substr(6));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::string();
}

}  // namespace

std::string start_page_url(std::string_view state, const std::optional<std::string>& logs) {
  return state_page_url(framework::embedded_url("/index.html"), state, logs);
}

void navigate_main_window(const framework::WebviewWindow& window, const std::string& url,
                          const LogFn& log) {
  // Only an evaluation that is refused leads to the plain navigation; the two are never both
  // started after a success.
  if (auto evaluated = window.eval(location_replace_script(url)); !evaluated) {
    log(fmt::format("location.replace failed ({}); navigating", evaluated.error().message));
    if (auto navigated = window.navigate(url); !navigated) {
      log(fmt::format("navigate failed: {}", navigated.error().message));
    }
  }
}

void show_state_page(const framework::App& app, std::string_view state,
                     const std::optional<std::string>& logs, const LogFn& log) {
  auto window = get_webview_window(app, kMainWindowLabel);
  if (!window) return;
  if (auto navigated = window->navigate(start_page_url(state, logs)); !navigated) {
    log(fmt::format("could not show the {} page: {}", state, navigated.error().message));
  }
}

bool await_failed_hook(const framework::WebviewWindow& window, Clock& clock,
                       Clock::Duration limit) {
  const auto deadline = clock.now() + limit;
  for (;;) {
    // Shared with the callback, so an answer that comes after this round has given up still finds
    // a live promise. Each round has its own, since a promise can be set only once.
    auto answer = std::make_shared<std::promise<bool>>();
    auto ready = answer->get_future();
    const auto asked = window.eval_with_result(
        "typeof window.corvaneFailed === 'function'", [answer](Result<nlohmann::json> r) {
          // The type is tested first because `get<bool>` throws on any other JSON type. A failed
          // evaluation counts as "not yet".
          answer->set_value(r && r->is_boolean() && r->get<bool>());
        });
    // This wait runs on real time, not on `clock`, so a silent page can add up to a second to each
    // round.
    if (asked && ready.wait_for(std::chrono::seconds(1)) == std::future_status::ready &&
        ready.get()) {
      return true;
    }
    // Checked after asking, so even a zero limit asks once. With a limit of 1 s and instant
    // refusals the page is asked at 0, 250, 500, 750 and 1000 ms.
    if (clock.now() >= deadline) return false;
    clock.sleep_for(std::chrono::milliseconds(250));
  }
}

void call_failed_hook(const framework::WebviewWindow& window, const std::filesystem::path& data_dir,
                      LaunchRefusal refusal) {
  (void)window.eval(
      failed_hook_script(report_other_copy(refusal, data_dir), launch_refusal_code(refusal)));
}

std::string open_dashboard_session_for(std::uint16_t port, const std::optional<std::string>& secret,
                                       std::string_view path, const LogFn& log) {
  return open_dashboard_session(
      port, path,
      [port, &secret]() -> Result<SessionCodeReply> {
        // The limits of 1 s and 2 s bound how long a page load can hold the main thread. Any HTTP
        // status is passed on with its body; only a request that got no answer is an error.
        auto answer = backend_http_request(port, "POST", "/api/desktop/session/code", secret,
                                           std::nullopt, seconds(1), seconds(2));
        if (!answer) return fail(answer.error());
        return SessionCodeReply{answer->status, std::move(answer->body)};
      },
      log);
}

void on_main_page_load(const WindowRouting& routing, const framework::WebviewWindow& window,
                       const std::string& url, framework::PageLoadEvent event) {
  const ShellContext& shell = routing.shell;
  const LogFn log = shell.log();
  log(fmt::format("page load {} {}", framework::to_string(event), url_for_log(url)));
  if (event == framework::PageLoadEvent::Finished) {
    const auto state = start_page_state(url);
    // Pages in another state, such as "updating", stay up even while the backend serves.
    const bool starting = state && (state->empty() || *state == "starting");
    if (starting && shell.rt && shell.rt->serving) {
      log("startup page shown while the backend serves; opening the dashboard");
      navigate_main_window(
          window, open_dashboard_session_for(shell.backend_port(), shell.launch_secret(), "/", log),
          log);
    }
    // Recording the URL and taking the tabs flag belong to the start of a load; doing so here as
    // well would clear a flag the new page has just set.
    return;
  }

  store_main_window_url(*shell.windows, url);
  const bool tabs = shell.windows->dashboard_tabs_enabled.exchange(false);
  const std::uint16_t port = shell.backend_port();
  const PageTarget target = page_target(url, port, tabs);
  if (target == PageTarget::MainWindow) return;
  log(fmt::format("main window left the dashboard for {}; moving it to the {}", url_for_log(url),
                  page_target_name(target)));
  // A tab page is reopened inside the dashboard, while a page sent to the documentation window or
  // the browser leaves the main window at the dashboard's root.
  std::string next = "/";
  switch (target) {
    case PageTarget::Tab:
      next = tab_frame_url(url);
      break;
    case PageTarget::DocsWindow:
      if (routing.open_docs) {
        routing.open_docs(url);
      } else {
        spawn_docs_window(shell, url);
      }
      break;
    default:
      open_in_browser(url, routing.open_url);
      break;
  }
  if (auto navigated =
          window.navigate(open_dashboard_session_for(port, shell.launch_secret(), next, log));
      !navigated) {
    log(fmt::format("navigate failed: {}", navigated.error().message));
  }
}

}  // namespace corvane::desktop
