#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvane/platform/backend_tree.h"
#include "corvane/platform/job.h"

namespace corvane::platform {

void terminate_backend_tree(ChildProcess child, const std::filesystem::path& data_dir,
                            const LogSink& log) {
  Process& process = child.process;
  log(fmt::format("stopping backend pid={}", process.pid()));
  if (auto job = backend_job()) {
    job->terminate();
  }
  auto status = process.try_wait();
  if (status && !*status) {
    (void)process.terminate();
    // A backend started without a job leads its own process group, whose id cannot be reused
    // while the backend is not yet waited for: the group stands in for the job.
    if (!process.in_job() && process.pid() > 0) ::kill(-process.pid(), SIGKILL);
  }
  child.stdin_pipe.reset();
  (void)process.wait();
  std::error_code ec;
  std::filesystem::remove(data_dir / "desktop-backend.pid", ec);
  log("backend stopped");
}

}  // namespace corvane::platform
