/*
 * Takes the program's first backend from port choice to a stored child process. Each step that can
 * refuse the launch logs its reason and sets the outcome's refusal; the port in the runtime is set
 * either way. Only a successful spawn writes the pid file, moves the generation on and stores the
 * child.
 */
#include "corvane/shell/core/first_launch.h"

#include <unistd.h>

#include <fmt/format.h>

#include "corvane/shell/core/backend_launch.h"

namespace corvane::desktop {

LaunchOutcome launch_first_backend(BackendRuntime& rt, const FirstLaunchInput& input) {
  const LogFn& log = input.log;
  const std::filesystem::path& data = input.data_dir;
  // Starting as a refusal lets a second copy skip the port choice and still reach the refusal
  // branch below.
  PortChoice choice = std::unexpected(LaunchRefusal::AnotherCopy);
  if (!input.another_copy) {
    PortChoiceInput port_input;
    port_input.env = input.env;
    port_input.data_dir = data;
    port_input.log = log;
    choice = choose_backend_port(port_input);
  }
  rt.port = choice ? *choice : kFirstBackendPort;
  log(fmt::format("launch pid={} port={}", ::getpid(), port_choice_text(choice)));

  LaunchOutcome outcome;
  if (!choice) {
    log(fmt::format("backend not started: {}", report_other_copy(choice.error(), data)));
    outcome.refusal = choice.error();
  } else if (auto install = locate_install_dir(); !install) {
    log(fmt::format("backend spawn failed: {}", install.error().message));
    outcome.refusal = LaunchRefusal::Other;
  } else {
    install_sample_resources(rt, *install, data, log, input.env, *input.clock, kSampleInstallLimit);
    begin_launch(rt);
    auto child = spawn_backend(rt, *install, data, *choice, log, input.env);
    if (!child) {
      // Pairs with begin_launch above, so a failed spawn does not leave the launch open.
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
  return outcome;
}

}  // namespace corvane::desktop
