#include "corvane/shell/core/startup.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "corvane/config/app_context.h"
#include "corvane/config/asset_store.h"
#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/core/data_dir.h"
#include "corvane/shell/core/desktop_log.h"
#include "corvane/shell/core/first_launch.h"
#include "corvane/shell/core/launch_secret.h"
#include "corvane/shell/core/quit_signals.h"
#include "corvane/shell/core/second_launch.h"
#include "corvane/shell/core/shell_app.h"
#include "corvane/shell/core/single_copy.h"
#include "corvane/shell/core/ui_backend.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);
}

// The data directory, made; a fatal stop without it.
fs::path prepare_data_dir(const platform::EnvLookup& env) {
  auto dir = resolve_data_dir(env);
  if (!dir) fatal(dir.error().message);
  if (auto made = create_data_dir(*dir); !made) {
    fatal(fmt::format("create data dir: {}", made.error().message));
  }
  return *dir;
}

// A run without a window says on the terminal where its log is and how it ends.
void announce_headless_run(const fs::path& data_dir) {
  std::fprintf(stderr,
               "corvane-desktop: running without a window; the desktop log is %s "
               "(Ctrl+C quits)\n",
               desktop_log_path(data_dir).c_str());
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
  const platform::EnvLookup env = platform::process_env;
  Clock& clock = system_clock();
  const Clock::TimePoint launch_instant = clock.now();

  // Owned here for the whole run; everything that needs it is passed it.
  auto rt = std::make_shared<BackendRuntime>();
  rt->bundle_identity = identifier;
  const fs::path data = prepare_data_dir(env);
  const std::uint64_t desktop_log_offset = desktop_log_start(data);
  const LogFn log = desktop_log_sink(data);
  rt->launch_secret = make_launch_secret(env);

  SingleCopyClaim claim = claim_single_instance(data, identifier, env, log);
  const LaunchOutcome outcome = launch_first_backend(*rt, {.data_dir = data,
                                                           .env = env,
                                                           .log = log,
                                                           .clock = &clock,
                                                           .another_copy = claim.another_copy});
  // The running copy takes this launch's arguments; this process ends here.
  if (claim.another_copy) hand_over_and_exit(argc, argv, identifier, env, clock, log);

  auto shell = std::make_shared<ShellContext>();
  shell->data_dir = data;
  shell->rt = rt.get();
  shell->clock = &clock;
  shell->env = env;
  shell->launch_instant = launch_instant;
  shell->desktop_log_offset = desktop_log_offset;
  shell->version = built->context.config.version;

  UiBackend ui = make_ui_backend(argc, argv, identifier, data / "webview");
  shell->announce_on_stderr = ui.headless;
  if (ui.fallback_reason) log(fmt::format("running without a window: {}", *ui.fallback_reason));

  auto app = build_shell_app(ui, std::move(built->context), shell, outcome);
  if (!app) fatal(fmt::format("error while building Corvane desktop: {}", app.error().message));
  shell->app = *app;
  // For the code that holds only an App handle.
  (void)app->manage_shared(rt);
  (void)app->manage_shared(shell->windows);
  // The shell's background tasks. A task may be waiting on the main thread, so they are joined
  // only after the loop, which fails such waits, has ended (run_shell_app).
  (void)app_tasks(*app);
  start_signal_thread(*app);
  // The first copy hears later launches on the lock's socket for the whole run.
  const auto listener = listen_for_second_launches(claim.lock, shell, log);

  if (ui.headless) announce_headless_run(data);
  // The lock goes before a relaunch (the updater's restart) starts the next copy, which would
  // otherwise hand its launch over to this quitting one. The listener stays: the next copy
  // replaces its socket.
  run_shell_app(*app, shell, [&claim] { claim.lock.reset(); });
}

}  // namespace corvane::desktop
