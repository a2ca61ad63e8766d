/*
 * Connects the general start supervision to the running shell. supervise_live_backend_start builds
 * the options from the context and environment and passes a LiveHost to supervise_backend_start,
 * which works through that host's overrides. The host shares the shell's runtime and compares its
 * counters to notice that a newer start has taken over. failed_hook_thread handles a refusal
 * without supervision, and both routes send their reports through begin_startup_report.
 */
#include "corvane/shell/core/live_supervision.h"

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/core/backend_env.h"
#include "corvane/shell/core/backend_http.h"
#include "corvane/shell/core/backend_launch.h"
#include "corvane/shell/core/backend_stop.h"
#include "corvane/shell/core/dashboard_session.h"
#include "corvane/shell/core/data_dir.h"
#include "corvane/shell/core/desktop_log.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/updater/updater_services.h"
#include "corvane/shell/window/main_window.h"
#include "corvane/shell/window/self_test.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Remembers the restart ticket, the generation and the log position as they were when supervision
// began. It keeps a reference to the shell context, which must therefore outlive it.
class LiveHost final : public SupervisionHost {
 public:
  LiveHost(const ShellContext& shell, std::uint64_t restart_ticket, std::stop_token stop)
      : shell_(shell),
        stop_(std::move(stop)),
        log_(shell.log()),
        ticket_(restart_ticket),
        generation_(shell.rt->generation.load()),
        position_(shell.rt->log_start.load()) {}

  Clock& clock() override { return *shell_.clock; }
  void log(std::string_view line) override { log_(line); }

  Result<std::uint16_t> poll_status(std::uint16_t port) override {
    auto answer = backend_http_request(port, "GET", "/api/desktop/status", shell_.rt->launch_secret,
                                       std::nullopt, milliseconds(500), seconds(3));
    // Only a request without an answer is an error; an answer with any status, 503 for example, is
    // returned as that number for the caller to judge.
    if (!answer) return fail(answer.error());
    return answer->status;
  }

  bool health_ok(std::uint16_t port) override {
    // The health check goes without the launch secret.
    auto answer = backend_http_request(port, "GET", "/api/healthcheck", std::nullopt, std::nullopt,
                                       milliseconds(500), seconds(3));
    return answer && answer->status == 200;
  }

  std::optional<std::uint32_t> backend_exit_code() override {
    // The qualified name is needed: inside the class, a plain backend_exit_code would find this
    // member and not the free function.
    return desktop::backend_exit_code(*shell_.rt);
  }

  bool superseded() override {
    // A stop, a newer restart request or a different backend generation each mean that this
    // supervision no longer speaks for the current backend.
    return stop_.stop_requested() || shell_.rt->restart_requests.load() != ticket_ ||
           shell_.rt->generation.load() != generation_;
  }

  // Returns the complete lines added since the last call. The file is opened in binary so that
  // text sizes match file offsets.
  std::vector<std::string> new_backend_log_lines() override {
    std::vector<std::string> lines;
    // A negative position means that no start offset is known, so there is no telling which lines
    // belong to this backend.
    if (position_ < 0) return lines;
    std::ifstream in(logs_dir(shell_.data_dir) / "backend.log", std::ios::binary);
    if (!in) return lines;
    in.seekg(position_);
    if (!in) return lines;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto last = text.rfind('\n');
    if (last == std::string::npos) return lines;
    // Keeps an unfinished last line for the next call. From "ready\r\nport 80" this returns
    // "ready" and moves the position on by 7 bytes, so "port 80" is read again once its line feed
    // has arrived.
    text.resize(last + 1);
    position_ += static_cast<std::int64_t>(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      start = end + 1;
    }
    return lines;
  }

  bool port_free(std::uint16_t port) override { return port_is_free(port); }

  void stop_backend() override { desktop::stop_backend(*shell_.rt, shell_.data_dir, log_); }

  Result<void> move_backend_to(std::uint16_t port) override {
    write_port_file(shell_.data_dir, port);
    shell_.rt->port = port;
    Result<void> launched;
    {
      BackendTurn turn(shell_.rt->turns);
      launched = launch_backend(*shell_.rt, shell_.data_dir, port, log_, shell_.env);
    }
    if (launched) {
      // Without this, a generation raised by the host's own launch would make superseded() report
      // a takeover. The log position moves too, so that reading begins at the new backend's
      // output.
      generation_ = shell_.rt->generation.load();
      position_ = shell_.rt->log_start.load();
    }
    return launched;
  }

  void on_ready(std::uint16_t port) override {
    std::string path = "/";
    if (shell_.env("CORVANE_DESKTOP_PORT")) {
      if (auto start_path = shell_.env("CORVANE_DESKTOP_START_PATH")) path = *start_path;
    }
    shell_.rt->serving = true;
    {
      std::lock_guard lock(shell_.rt->pending_mu);
      if (shell_.rt->pending_dashboard_path) {
        // A waiting path wins over "/" and the test start path. Taking it out under the lock means
        // it is opened once and not again after a later restart.
        path = *std::exchange(shell_.rt->pending_dashboard_path, std::nullopt);
      }
    }
    const std::string url = open_dashboard_session_for(port, shell_.rt->launch_secret, path, log_);
    if (auto window = get_webview_window(shell_.app, kMainWindowLabel)) {
      navigate_main_window(*window, url, log_);
    }
    start_test_script(shell_);
    start_test_steps(shell_);
    if (shell_.announce_on_stderr) {
      // The session URL is single-use and stays out of the terminal; the plain one is enough.
      std::fprintf(stderr, "corvane-desktop: the dashboard is at %s\n",
                   dashboard_url(port, path).c_str());
    }
  }

  void on_fully_started(std::uint16_t port) override {
    const fs::path data_dir = shell_.data_dir;
    // The task gets its own copies of the directory, port, environment and secret, because it may
    // still be running when this host is gone.
    spawn_app_task(
        shell_.app, "install id adoption",
        [data_dir, port, env = shell_.env, secret = shell_.rt->launch_secret](std::stop_token) {
          auto answer = backend_http_request(port, "GET", "/api/desktop/status", secret,
                                             std::nullopt, seconds(2), seconds(5));
          std::optional<std::string> body;
          // Without a 200 answer the body stays empty, and the adoption still runs with that.
          if (answer && answer->status == 200) body = std::move(answer->body);
          adopt_backend_install_id(data_dir, body, provisioner_base_url(env));
        },
        log_);
    framework::App app = shell_.app;
    start_update_checks_once(app);
    if (test_laptop_mode(shell_.env) == "true" &&
        !shell_.rt->rerudad_thread_started.exchange(true)) {
      spawn_app_task(
          shell_.app, "rerudad launch loop",
          [shell = shell_](std::stop_token stop) { rerudad_launch_thread(shell, stop); }, log_);
    }
  }

  void call_failed_hook(FailureCode code) override {
    if (auto window = get_webview_window(shell_.app, kMainWindowLabel)) {
      desktop::call_failed_hook(
          *window, shell_.data_dir,
          code == FailureCode::PortsBusy ? LaunchRefusal::PortsBusy : LaunchRefusal::Other);
    }
  }

  void begin_startup_report(StartupFailureReason reason,
                            std::optional<std::string> exit_text) override {
    desktop::begin_startup_report(shell_, reason, std::move(exit_text));
  }

 private:
  const ShellContext& shell_;
  std::stop_token stop_;
  LogFn log_;
  std::uint64_t ticket_;
  std::uint64_t generation_;
  std::int64_t position_;
};

}  // namespace

SupervisionEnd supervise_live_backend_start(const ShellContext& shell, std::uint16_t port,
                                            std::uint64_t restart_ticket, std::stop_token stop) {
  LiveHost host(shell, restart_ticket, stop);
  SupervisionOptions options;
  options.stop = stop;
  options.port = port;
  options.laptop = test_laptop_mode(shell.env) == "true";
  options.pinned = shell.env("CORVANE_DESKTOP_PORT").has_value();
  // A restart's backend is timed from its own start, not from the program's launch.
  options.launch_instant = restart_ticket == 0 ? shell.launch_instant : shell.clock->now();
  if (options.pinned) {
    // A test launch may shorten the start deadline to see it pass.
    if (auto secs = shell.env("CORVANE_DESKTOP_TEST_START_DEADLINE_SECS")) {
      char* end = nullptr;
      const double value = std::strtod(secs->c_str(), &end);
      // The whole text must be a number: "30s" fails on the leftover "s" and an empty value on the
      // unmoved end pointer. NaN fails the range test. "0.25" is accepted and gives 250 ms.
      if (end != secs->c_str() && *end == '\0' && value > 0 && value < 300) {
        options.start_deadline =
            std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(value));
      }
    }
  }
  return supervise_backend_start(host, options);
}

void failed_hook_thread(const ShellContext& shell, LaunchRefusal refusal, std::stop_token stop) {
  // If the wait ends early because of a stop, the page is not called and no report is sent.
  if (!shell.clock->wait_for(milliseconds(500), stop)) return;
  if (auto window = get_webview_window(shell.app, kMainWindowLabel)) {
    // The call is made in any case; waiting first only keeps a slow page from missing it.
    (void)await_failed_hook(*window, *shell.clock, seconds(10));
    call_failed_hook(*window, shell.data_dir, refusal);
  }
  // Busy ports or another running copy are explained on the page only; a backend that could not be
  // started is also reported.
  if (refusal == LaunchRefusal::Other) {
    begin_startup_report(shell, StartupFailureReason::SpawnFailed, std::nullopt);
  }
}

void begin_startup_report(const ShellContext& shell, StartupFailureReason reason,
                          std::optional<std::string> exit_text) {
  StartupReportRequest report;
  report.data_dir = shell.data_dir;
  // Counted from the program's launch even when the failed backend came from a restart.
  report.seconds_since_launch =
      std::chrono::duration<double>(shell.clock->now() - shell.launch_instant).count();
  const std::int64_t log_start = shell.rt->log_start.load();
  // A negative value means that the backend's log start was never recorded. The log's present size
  // is used then, so that older text lies before the offset; a missing log gives 0.
  if (log_start >= 0) {
    report.backend_log_offset = static_cast<std::uint64_t>(log_start);
  } else {
    std::error_code ec;
    const auto size = fs::file_size(logs_dir(shell.data_dir) / "backend.log", ec);
    report.backend_log_offset = ec ? 0 : size;
  }
  report.desktop_log_offset = shell.desktop_log_offset;
  report.provisioner_base_url = provisioner_base_url(shell.env);
  report.version = shell.version;
  report.reason = reason;
  report.exit_text = std::move(exit_text);
  spawn_startup_report(*app_tasks(shell.app), std::move(report));
}

}  // namespace corvane::desktop
