/*
 * Turns the test-launch variables into a launch record, builds the main window from it, and later
 * brings that window back to the dashboard or to the front. The record from main_window_launch
 * goes into build_main_window, which also installs the close handling. The later operations keep
 * no window handle: each looks the window up by its label and leaves quietly when there is none.
 * Bringing it forward is guarded by a busy flag in the shared window state.
 */
#include "corvane/shell/window/window_setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <vector>

#include "corvane/common/utf8.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/window/dashboard_url.h"
#include "corvane/shell/window/main_window.h"
#include "corvane/shell/window/window_fit.h"

namespace corvane::desktop {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

std::optional<double> parse_decimal(std::string_view s) {
  // std::from_chars takes a minus sign but no leading plus, so "+12.5" is accepted only because
  // the sign is removed here.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse must use up the whole piece: "800px" stops at the "p" and is refused rather than
  // read as 800.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<TestWindowFrame> parse_test_window_frame(std::string_view value) {
  std::vector<double> numbers;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    // For the last piece the count is npos, which makes substr take the rest. An empty piece fails
    // to parse, so "1,2,3,4," is refused at its fifth, empty piece.
    auto piece = trim(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    auto number = parse_decimal(piece);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Written as a negated "greater than" so that a NaN size, for which every comparison is false,
  // is refused along with zero and negative ones.
  if (numbers.size() != 4 || !(numbers[2] > 0) || !(numbers[3] > 0)) return std::nullopt;
  return TestWindowFrame{numbers[0], numbers[1], numbers[2], numbers[3]};
}

MainWindowLaunch main_window_launch(const platform::EnvLookup& env) {
  MainWindowLaunch launch;
  const bool test_port = env("CORVANE_DESKTOP_PORT").has_value();
  // The hidden variable counts only together with the port variable; on its own it changes
  // nothing.
  const bool hidden = test_port && env("CORVANE_DESKTOP_HIDDEN").has_value();
  if (auto frame = env("CORVANE_DESKTOP_TEST_WINDOW_FRAME"); frame && utf8::is_valid(*frame)) {
    // A value that does not parse leaves the frame empty, so the launch goes on with the normal
    // size and fit.
    launch.frame = parse_test_window_frame(*frame);
  }
  launch.focused = !test_port;
  // An accepted frame wins over hiding: with port, hidden and a valid frame all set, the window is
  // visible but still unfocused.
  launch.visible = !hidden || launch.frame.has_value();
  return launch;
}

Result<framework::WebviewWindow> build_main_window(const framework::App& app,
                                                   const MainWindowLaunch& launch,
                                                   const MainWindowHandlers& handlers,
                                                   const LogFn& log) {
  framework::WebviewWindowBuilder builder(app, std::string(kMainWindowLabel), "index.html");
  builder.title("Corvane")
      .inner_size(1440, 920)
      .min_inner_size(1000, 680)
      .background_color({23, 23, 23, 255})
      .focused(launch.focused)
      .visible(launch.visible)
      .disable_drag_drop_handler();
  // These calls replace the size and minimum set above. A frame of 800 × 500 lowers the minimum to
  // 800 × 500, while one of 1200 × 700 keeps 1000 × 680.
  if (launch.frame) {
    // A test frame smaller than the minimum must still get the size it asks for.
    builder.position(launch.frame->x, launch.frame->y)
        .inner_size(launch.frame->width, launch.frame->height)
        .min_inner_size(std::min(1000.0, launch.frame->width),
                        std::min(680.0, launch.frame->height));
  }
  if (handlers.on_navigation) builder.on_navigation(handlers.on_navigation);
  if (handlers.on_new_window) builder.on_new_window(handlers.on_new_window);
  if (handlers.on_page_load) builder.on_page_load(handlers.on_page_load);
  builder.on_permission_request(on_permission_request);
  auto window = builder.build();
  if (!window) return fail(window.error());

  // Fitting sets size and position itself, so it would undo what a test frame asked for.
  if (!launch.frame) fit_window_to_work_area(*window, log);
  // The process lives in the tray: the close button hides the window while a tray shows the
  // way back to it. On a desktop that shows no tray icons, closing quits instead, as a closed
  // window does elsewhere on Linux, rather than leave a program running out of reach.
  window->on_window_event(
      [app, log](const framework::WebviewWindow& w, framework::WindowEvent& event) {
        if (event.kind != framework::WindowEvent::Kind::CloseRequested) return;
        // The close is stopped before the tray is asked about, so in both branches this handler
        // decides what happens: hide the window, or end the whole app through exit.
        event.prevent_close();
        if (app.tray_host_available()) {
          if (log) log("main window closed: hidden, Corvane keeps running in the tray");
          (void)w.hide();
        } else {
          if (log) log("main window closed and this desktop shows no tray: quitting");
          app.exit(0, "the main window was closed with no tray to return to");
        }
      });
  return window;
}

void return_to_dashboard(const ShellContext& shell) {
  auto window = get_webview_window(shell.app, kMainWindowLabel);
  const std::uint16_t port = shell.backend_port();
  // All of this must hold before navigating: a window, a known port (0 counts as none) and a
  // runtime that is serving. Otherwise the page is left as it is.
  if (!window || port == 0 || !shell.rt || !shell.rt->serving.load()) return;
  auto url = window->url();
  if (!url) return;
  const std::uint8_t cls = classify_dashboard_url(*url, port);
  // The start page is left alone as well as the dashboard; only a page that is neither gets
  // replaced.
  if (cls == kDashboardPage || cls == kStartPage) return;
  const LogFn log = shell.log();
  log(fmt::format("main window was on {}; returning to the dashboard", *url));
  navigate_main_window(*window, open_dashboard_session_for(port, shell.launch_secret(), "/", log),
                       log);
}

void show_main_window(const ShellContext& shell) {
  // Navigation is requested before the window is shown and does nothing when the dashboard is
  // already there.
  return_to_dashboard(shell);
  if (auto window = get_webview_window(shell.app, kMainWindowLabel)) {
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
  }
}

void bring_main_window_forward(const ShellContext& shell, std::string_view reason,
                               bool return_first) {
  std::atomic<bool>& busy = shell.windows->bring_forward_busy;
  // exchange tests and sets in one step, so of two threads arriving together just one goes on.
  // Each return below this point has to clear the flag, or later calls would do nothing.
  if (busy.exchange(true)) return;
  if (return_first) return_to_dashboard(shell);
  auto window = get_webview_window(shell.app, kMainWindowLabel);
  if (!window) {
    busy = false;
    return;
  }
  // A clock set on the shell replaces the system one, so a test can run this without really
  // waiting.
  Clock& clock = shell.clock ? *shell.clock : system_clock();
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
  // Focus is requested again after a pause, in case the first request did not hold.
  clock.sleep_for(std::chrono::milliseconds(600));
  (void)window->set_focus();
  // Gives the second request time to take effect before the focus is read.
  clock.sleep_for(std::chrono::milliseconds(600));
  auto focused = window->is_focused();
  // A failed focus query counts as not focused, so the user's attention is requested then too.
  const bool is_focused = focused && *focused;
  shell.log()(fmt::format("main window brought forward for {}; focused: {}", reason, is_focused));
  if (!is_focused) (void)window->request_user_attention(framework::UserAttention::Informational);
  busy = false;
}

}  // namespace corvane::desktop
