/*
 * Covers both ends of a repeated launch: the later process sends its arguments and working
 * directory over a socket and ends, and the first one receives them through a listener. Each
 * request received is delivered to the app before a separate task raises the window.
 */
#include "corvane/shell/core/second_launch.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/window/window_setup.h"

namespace corvane::desktop {
namespace fs = std::filesystem;

void hand_over_and_exit(int argc, char** argv, const std::string& identifier,
                        const platform::EnvLookup& env, Clock& clock, const LogFn& log) {
  // Skips the program name in argv[0], so argc must be at least 1.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;
  // The error_code form does not throw; on failure the path is empty and the hand-over still goes
  // ahead.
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
  // Ends at once without running destructors or atexit handlers, whether or not the hand-over
  // worked.
  std::_Exit(0);
}

std::unique_ptr<platform::SecondLaunchListener> listen_for_second_launches(
    const std::optional<platform::SingleInstanceLock>& lock, std::shared_ptr<ShellContext> shell,
    const LogFn& log) {
  if (!lock) return nullptr;
  // The callback holds its own shared_ptr, so the shell context lives at least as long as the
  // callback does.
  auto started = platform::SecondLaunchListener::start(*lock, [shell](std::vector<std::string> args,
                                                                      fs::path cwd) {
    // Links among its arguments go to the deep-link handlers on the main thread.
    (void)shell->app.deliver_second_launch(std::move(args), cwd.string());
    spawn_app_task(
        shell->app, "second launch raise",
        [shell](std::stop_token) { bring_main_window_forward(*shell, "a second launch", false); },
        shell->log());
  });
  if (!started) {
    log(fmt::format("second launches not heard: {}", started.error().message));
    return nullptr;
  }
  return std::move(*started);
}

}  // namespace corvane::desktop
