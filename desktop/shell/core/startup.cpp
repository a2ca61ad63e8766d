#include "corvane/shell/core/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <string.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "corvane/config/app_context.h"
#include "corvane/config/asset_store.h"
#include "corvane/framework/app_builder.h"
#include "corvane/framework/autostart.h"
#include "corvane/framework/deep_link.h"
#include "corvane/framework/dialog.h"
#include "corvane/framework/notification.h"
#include "corvane/framework/webview_window.h"
#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/core/backend_env.h"
#include "corvane/shell/core/backend_http.h"
#include "corvane/shell/core/backend_launch.h"
#include "corvane/shell/core/backend_restart.h"
#include "corvane/shell/core/backend_stop.h"
#include "corvane/shell/core/data_dir.h"
#include "corvane/shell/core/desktop_log.h"
#include "corvane/shell/core/live_supervision.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/core/single_copy.h"
#include "corvane/shell/core/ui_backend.h"
#include "corvane/shell/updater/updater_services.h"
#include "corvane/shell/window/ipc_dispatch.h"
#include "corvane/shell/window/main_window.h"
#include "corvane/shell/window/menu_events.h"
#include "corvane/shell/window/shell_ui.h"
#include "corvane/shell/window/window_setup.h"
#include "corvane/shell/window/zoom.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::minutes;

// The first-run sample install may not hold the start-up for ever.
constexpr auto kSampleInstallLimit = minutes(5);

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);
}

// Signals that end the shell wake one thread that asks the app to quit, so the backend is
// stopped through the ordinary exit path. A handler writing to a pipe (rather than a blocked
// mask and sigwait) works even when a library starts threads of its own with every signal
// unblocked, as GTK's initialisation does; the GTK loop later puts its own handler in place.
int quit_pipe[2] = {-1, -1};

void on_quit_signal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  (void)!::write(quit_pipe[1], &byte, 1);
  errno = saved;
}

// Installed first of all, so a signal during start-up waits in the pipe for the thread.
void install_quit_handler() {
  if (::pipe2(quit_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void start_signal_thread(framework::App app) {
  if (quit_pipe[0] < 0) return;
  std::thread([app] {
    char byte = 0;
    for (;;) {
      const ssize_t n = ::read(quit_pipe[0], &byte, 1);
      if (n == 1) {
        const char* name = ::sigabbrev_np(static_cast<unsigned char>(byte));
        app.exit(0, fmt::format("signal SIG{}", name ? name : "?"));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  }).detach();
}

struct LaunchOutcome {
  std::optional<LaunchRefusal> refusal;  // none: backend started
};

Result<void> setup_app(const framework::App& app, std::shared_ptr<ShellContext> shell,
                       LaunchOutcome outcome) {
  ShellUiOptions ui;
  ui.provisioner_origin = std::string(kProvisionerOrigin);
  auto parts = setup_shell_ui(*shell, ui);
  if (!parts) return fail(parts.error());

  framework::App handle = app;
  setup_updater_state(
      handle,
      UpdaterHooks{
          .stop_backend = [shell] { stop_backend(*shell->rt, shell->data_dir, shell->log()); },
          .show_updating_page = [shell] { show_updating_page(*shell); },
          .busy_probe = fetch_desktop_activity,
          .data_dir = shell->data_dir,
          .log = shell->log(),
          .clock = shell->clock,
          .env = shell->env,
          .tray_icon = parts->tray.icon,
          .tray_menu = parts->tray.menu,
          .app_menu_item = parts->updater_item,
      });
  test_update_dialog_hook(handle);

  if (outcome.refusal) {
    std::thread([shell, refusal = *outcome.refusal] {
      failed_hook_thread(*shell, refusal);
    }).detach();
  } else {
    std::thread([shell, port = backend_port.load(), ticket = shell->rt->restart_requests.load()] {
      supervise_live_backend_start(*shell, port, ticket);
    }).detach();
  }
  // Also after a refused launch: a backend that a later restart starts is watched the same way.
  std::thread([shell] {
    watch_backend_exit(
        *shell->rt, *shell->clock, shell->data_dir, shell->log(),
        [shell] {
          show_state_page(shell->app, "stopped", logs_dir(shell->data_dir).string(), shell->log());
        },
        std::stop_token());
  }).detach();
  return {};
}

// The restart command's thread: stop, start on `port`, supervise; a failure reaches the start
// page's failure hook.
void start_restart_thread(std::shared_ptr<ShellContext> shell, std::uint16_t port,
                          std::uint64_t ticket) {
  std::thread([shell, port, ticket] {
    RestartHooks hooks;
    hooks.clock = shell->clock;
    hooks.log = shell->log();
    hooks.launch = [shell, port] {
      return launch_backend(*shell->rt, shell->data_dir, port, shell->log(), shell->env);
    };
    hooks.has_main_window = [shell] {
      return shell->app.get_webview_window(kMainWindowLabel).has_value();
    };
    hooks.supervise = [shell, port, ticket] { supervise_live_backend_start(*shell, port, ticket); };
    hooks.call_failed_hook = [shell] {
      if (auto w = shell->app.get_webview_window(kMainWindowLabel)) {
        call_failed_hook(*w, shell->data_dir, LaunchRefusal::Other);
      }
    };
    backend_restart_thread(*shell->rt, shell->data_dir, hooks, ticket);
  }).detach();
}

void on_run_event(const framework::App& app, framework::RunEvent& event,
                  const std::shared_ptr<ShellContext>& shell) {
  const LogFn log = shell->log();
  if (event.kind == framework::RunEvent::Kind::ExitRequested) {
    log(fmt::format("quit requested: {}", event.reason));
    auto state = app.try_state<UpdaterState>();
    const bool installing = state && current_update_phase(*state) == UpdatePhase::Installing;
    if (!installing) show_state_page(app, "quitting", std::nullopt, log);
  } else if (event.kind == framework::RunEvent::Kind::Exit) {
    // Tasks stop waiting now; they are joined once the loop has ended (see desktop_main).
    app_tasks(app)->request_stop();
    stop_backend(*shell->rt, shell->data_dir, log);
    framework::App handle = app;
    install_update_at_quit(handle);
  }
}

}  // namespace

void desktop_main(int argc, char** argv) {
  install_quit_handler();
  auto built = config::context_thread(config::AssetStore::builtin());
  if (!built) {
    fatal(fmt::format("the generated application configuration failed during creation: {}",
                      built.error().message));
  }
  const std::string identifier = built->context.config.identifier;
  set_native_bundle_identity(identifier);
  Clock& clock = system_clock();
  const Clock::TimePoint launch_instant = clock.now();

  auto dir = data_dir();
  if (!dir) fatal(dir.error().message);
  const fs::path data = *dir;
  if (auto made = create_data_dir(data); !made) {
    fatal(fmt::format("create data dir: {}", made.error().message));
  }
  record_desktop_log_start(data);
  const LogFn log = desktop_log_sink(data);
  const platform::EnvLookup env = platform::process_env;
  BackendRuntime& rt = backend_runtime();

  SingleCopyClaim claim = claim_single_instance(data, identifier, env, log);
  PortChoice choice = std::unexpected(LaunchRefusal::AnotherCopy);
  if (!claim.another_copy) {
    PortChoiceInput input;
    input.env = env;
    input.data_dir = data;
    input.log = log;
    choice = choose_backend_port(input);
  }
  backend_port = choice ? *choice : kFirstBackendPort;
  log(fmt::format("launch pid={} port={}", ::getpid(), port_choice_text(choice)));

  LaunchOutcome outcome;
  if (!choice) {
    log(fmt::format("backend not started: {}", report_other_copy(choice.error(), data)));
    outcome.refusal = choice.error();
  } else if (auto install = locate_install_dir(); !install) {
    log(fmt::format("backend spawn failed: {}", install.error().message));
    outcome.refusal = LaunchRefusal::Other;
  } else {
    install_sample_resources(*install, data, log, env, clock, kSampleInstallLimit);
    begin_launch(rt);
    auto child = spawn_backend(rt, *install, data, *choice, log, env);
    if (!child) {
      abandon_launch(rt);
      log(fmt::format("backend spawn failed: {}", child.error().message));
      outcome.refusal = LaunchRefusal::Other;
    } else {
      const long pid = child->process.pid();
      log(fmt::format("backend spawned pid={}", pid));
      write_backend_pid_file(data, pid);
      ++rt.generation;
      store_backend(rt, std::move(*child));
    }
  }

  if (claim.another_copy) {
    // The running copy takes this launch's arguments; this process ends here.
    std::vector<std::string> args(argv + 1, argv + argc);
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    auto runtime_dir = platform::user_runtime_dir(env);
    if (runtime_dir) {
      const fs::path socket = *runtime_dir / (platform::single_instance_name(identifier) + ".sock");
      if (auto handed =
              platform::hand_over_to_first_copy(socket, args, cwd, clock, std::chrono::seconds(5));
          !handed) {
        log(fmt::format("second launch not handed over: {}", handed.error().message));
      }
    }
    std::_Exit(0);
  }

  auto shell = std::make_shared<ShellContext>();
  shell->data_dir = data;
  shell->rt = &rt;
  shell->clock = &clock;
  shell->env = env;
  shell->launch_instant = launch_instant;
  shell->version = built->context.config.version;

  UiBackend ui = make_ui_backend(argc, argv, identifier, data / "webview");
  shell->announce_on_stderr = ui.headless;
  if (ui.fallback_reason) log(fmt::format("running without a window: {}", *ui.fallback_reason));

  // The dispatcher reads the shell's data directory, runtime, clock and environment; each call
  // brings its own app.
  auto ipc = std::make_shared<IpcContext>();
  ipc->shell = *shell;
  ipc->start_restart_thread = [shell](std::uint16_t port, std::uint64_t ticket) {
    start_restart_thread(shell, port, ticket);
  };

  framework::AppBuilder builder(ui.runtime);
  builder.plugin(framework::autostart_plugin())
      .plugin(framework::notification_plugin())
      .plugin(framework::dialog_plugin())
      .plugin(framework::deep_link_plugin())
      .on_page_load(zoom_plus_page_script)
      .invoke_handler(
          [ipc](framework::Call call) { return dispatch_ipc_command(std::move(call), *ipc); })
      .setup(
          [shell, outcome](const framework::App& app) { return setup_app(app, shell, outcome); });
  auto app = builder.build(std::move(built->context));
  if (!app) fatal(fmt::format("error while building Corvane desktop: {}", app.error().message));
  shell->app = *app;
  // The shell's background tasks. A task may be waiting on the main thread, so they are joined
  // only after the loop, which fails such waits, has ended.
  const std::shared_ptr<TaskRunner> tasks = app_tasks(*app);
  start_signal_thread(*app);

  // The first copy hears later launches on the lock's socket for the whole run.
  std::unique_ptr<platform::SecondLaunchListener> listener;
  if (claim.lock) {
    auto started = platform::SecondLaunchListener::start(
        *claim.lock, [shell](std::vector<std::string> args, fs::path cwd) {
          // Links among its arguments go to the deep-link handlers on the main thread.
          (void)shell->app.deliver_second_launch(std::move(args), cwd.string());
          std::thread([shell] {
            bring_main_window_forward(*shell, "a second launch", false);
          }).detach();
        });
    if (started) {
      listener = std::move(*started);
    } else {
      log(fmt::format("second launches not heard: {}", started.error().message));
    }
  }

  if (ui.headless) {
    std::fprintf(stderr,
                 "corvane-desktop: running without a window; the desktop log is %s "
                 "(Ctrl+C quits)\n",
                 desktop_log_path(data).c_str());
  }

  auto code = app->run([shell](const framework::App& a, framework::RunEvent& event) {
    on_run_event(a, event, shell);
  });
  tasks->stop_and_join();
  std::fflush(nullptr);
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().message.c_str());
    std::_Exit(101);
  }
  std::_Exit(*code);
}

}  // namespace corvane::desktop
