/*
 * Starts the installation's Python for two jobs: the long-running backend and a one-time copy of
 * sample files into the data directory. launch_backend finds the installation, marks the launch as
 * begun in the shared BackendRuntime, and calls spawn_backend, which prepares log, environment and
 * pipe, creates the child held at its start gate, hands it the secret and only then releases it. A
 * failed spawn abandons the launch; a successful one is recorded and stored in the runtime.
 * install_sample_resources runs apart from this and reports its outcome only through the log.
 */
#include "corvane/shell/core/backend_launch.h"

#include <unistd.h>

#include <fmt/format.h>

#include <system_error>

#include "corvane/platform/job.h"
#include "corvane/platform/pipe.h"
#include "corvane/platform/process.h"
#include "corvane/shell/core/backend_env.h"
#include "corvane/shell/core/capability_gateway.h"
#include "corvane/shell/core/data_dir.h"
#include "corvane/shell/core/managed_settings.h"
#include "corvane/shell/core/mcp_files.h"
#include "corvane/shell/core/secret_payload.h"
#include "corvane/shell/diagnostics/diagnostics_services.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;

// A missing file gives 0, which is the right starting offset for a log that does not exist yet.
std::int64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

Result<fs::path> locate_install_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  // A root path is its own parent, so the second test catches a link target that names no file
  // inside a directory.
  if (!exe.has_parent_path() || exe.parent_path() == exe) {
    return fail("cannot locate the install directory");
  }
  return exe.parent_path();
}

Result<platform::ChildProcess> spawn_backend(BackendRuntime& rt, const fs::path& install_dir,
                                             const fs::path& data_dir, std::uint16_t port,
                                             const LogFn& log, const platform::EnvLookup& env) {
  const std::optional<std::string>& secret = rt.launch_secret;
  // Checked first, so a launch without a secret touches neither the log file nor the data
  // directory.
  if (!secret) return fail("no randomness for the launch secret");

  const fs::path log_path = logs_dir(data_dir) / "backend.log";
  // The size is taken before the child exists, so log_start marks where this launch's output
  // begins. If backend.log already holds 4096 bytes, the new output starts at offset 4096 or
  // later.
  const std::int64_t log_size = file_size_or_zero(log_path);
  auto log_fd = platform::open_append_file(log_path);
  if (!log_fd) return fail(log_fd.error());
  rt.log_start = log_size;

  BackendEnvInputs inputs;
  inputs.install_dir = install_dir;
  inputs.data_dir = data_dir;
  inputs.port = port;
  inputs.laptop_mode = test_laptop_mode(env);
  const bool laptop = inputs.laptop_mode == "true";
  if (laptop) log("master key: no credential store on this platform");
  inputs.mcp_key_file = ensure_mcp_files(data_dir, port);
  inputs.machine_hash = machine_hash(rt.machine_hash, env);
  const ManagedSettings managed = managed_settings(log);
  inputs.org_server_url = managed.org_server_url;
  inputs.require_server = managed.require_server;
  if (managed.org_server_url || managed.require_server) {
    log(fmt::format("managed settings applied: server {}, connection {}",
                    managed.org_server_url.value_or("none"),
                    managed.require_server ? "required" : "not required"));
  }
  inputs.host_pid = ::getpid();
  const std::optional<std::string>& identity = rt.bundle_identity;
  // The identity is required, unlike the key file, machine hash and server URL, which may be
  // absent and are then left out of the environment.
  if (!identity) return fail("no native bundle identity");
  inputs.bundle_id = *identity;

  auto stdin_pipe = platform::make_pipe();
  if (!stdin_pipe) return fail(stdin_pipe.error());

  platform::SpawnRequest request;
  request.program = backend_python(install_dir);
  request.args = backend_arguments();
  request.env = backend_environment(inputs, env);
  request.cwd = data_dir;
  // Output and errors share the one append descriptor, so both land in backend.log. These are raw
  // descriptors: their owners, stdin_pipe and log_fd, must stay open until create_process has
  // returned.
  request.stdio = {stdin_pipe->read.get(), log_fd->get(), log_fd->get()};
  request.job = rt.backend_job.get();
  // Stays null outside laptop mode. In laptop mode it points at an optional that may still be
  // empty, which is why both levels are tested before the gateway is used.
  const std::optional<Gateway>* gateway = nullptr;
  if (laptop) {
    gateway = &gateway_port(rt.gateway, data_dir);
    if (*gateway) request.extra_fds.push_back(gateway_inheritance(**gateway, kGatewayChildFd));
  }
  if (!request.job) log("job object unavailable; quit falls back to taskkill /T");

  auto pending = platform::create_process(request);
  if (!pending) return fail(pending.error());
  // The parent's copy of the read end must go before the secret is written. While it is open, a
  // write after the child's death would find a reader and could block or seem to succeed instead
  // of failing.
  stdin_pipe->read.reset();

  SecretPayloadInput payload;
  payload.launch_secret = *secret;
  // The child's pid is needed to share the socket, so this can happen only after create_process.
  // The descriptor number is the same one that was passed to gateway_inheritance above.
  if (gateway && *gateway) {
    payload.gateway_socket =
        share_gateway_socket(**gateway, kGatewayChildFd, pending->pid(), data_dir);
  }
  // The child still waits at its start gate, so it never runs without its secret: a failed
  // write drops `pending`, which ends the child and waits for it.
  if (auto written = backend_secret_payload(payload, std::move(stdin_pipe->write)); !written) {
    return fail(written.error());
  }
  // The secret is written by now, so the child may start running.
  auto process = pending->release();
  if (!process) return fail(process.error());
  platform::ChildProcess child;
  child.process = std::move(*process);
  return child;
}

Result<void> launch_backend(BackendRuntime& rt, const fs::path& data_dir, std::uint16_t port,
                            const LogFn& log, const platform::EnvLookup& env) {
  // Looked up before begin_launch, so a failure here returns without leaving a begun launch that
  // would have to be abandoned.
  auto install_dir = locate_install_dir();
  if (!install_dir) return fail(install_dir.error());
  begin_launch(rt);
  auto child = spawn_backend(rt, *install_dir, data_dir, port, log, env);
  // Each failure after begin_launch must pass through abandon_launch, or the runtime would keep a
  // launch that never finishes.
  if (!child) {
    abandon_launch(rt);
    return fail(child.error());
  }
  // The pid is read now because child is moved into the runtime below, and the log line still
  // needs it.
  const long pid = child->process.pid();
  write_backend_pid_file(data_dir, pid);
  ++rt.generation;
  store_backend(rt, std::move(*child));
  log(fmt::format("backend respawned pid={} port={}", pid, port));
  return {};
}

void install_sample_resources(BackendRuntime& rt, const fs::path& install_dir,
                              const fs::path& data_dir, const LogFn& log,
                              const platform::EnvLookup& env, Clock& clock,
                              Clock::Duration timeout) {
  std::error_code ec;
  // An existing directory means there is nothing to do. If the check itself fails it yields false,
  // and the copy is attempted.
  if (fs::is_directory(data_dir / "corvane_sample", ec)) return;

  platform::SpawnRequest request;
  request.program = backend_python(install_dir);
  // The data directory travels as its own argument and is read from sys.argv[1], so quotes or
  // backslashes in the path cannot break the script text.
  request.args = {"-c",
                  "import sys\nfrom corvane_bots.apps.install_resources import copy_resources\n"
                  "copy_resources(sys.argv[1])",
                  data_dir.string()};
  request.env = backend_python_env(install_dir, env);
  for (const char* name :
       {"SNOWFLAKE_DISABLE_PLATFORM_DETECTION", "AWS_EC2_METADATA_DISABLED", "NO_GCE_CHECK"}) {
    // A plain append creates no duplicates here, because backend_python_env sets none of these
    // three names.
    request.env.push_back({name, "true"});
  }
  request.cwd = data_dir;
  request.job = rt.backend_job.get();
  auto null_in = platform::open_null_device();
  auto null_out = platform::open_append_file("/dev/null");
  if (!null_in || !null_out) {
    log(fmt::format("sample resources install: not started: {}",
                    (!null_in ? null_in.error() : null_out.error()).message));
    return;
  }
  request.stdio = {null_in->get(), null_out->get(), null_out->get()};

  auto process = platform::spawn(request);
  if (!process) {
    log(fmt::format("sample resources install: not started: {}", process.error().message));
    return;
  }
  auto status = process->wait_for(clock, timeout, std::chrono::milliseconds(50));
  // wait_for has three outcomes: an error, an empty optional when the timeout ran out, and a
  // status when the child ended. Only the empty one means the child is still running, so it is
  // terminated and then waited for, which keeps it from staying behind as a zombie.
  if (status && !*status) {
    (void)process->terminate();
    (void)process->wait();
    log(fmt::format("sample resources install: ended after {}s without finishing",
                    std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    return;
  }
  if (!status) {
    log(fmt::format("sample resources install: {}", status.error().message));
    return;
  }
  // A non-zero exit is logged the same way as success; the caller gets no result in either case.
  log(fmt::format("sample resources install: finished with {}", platform::describe(**status)));
}

}  // namespace corvane::desktop
