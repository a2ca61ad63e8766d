#include <signal.h>
#include <unistd.h>

#include "corvane/platform/backend_tree.h"

namespace corvane::platform {

void end_child_tree(ChildProcess child, const std::shared_ptr<Job>& job) {
  Process& process = child.process;
  if (job) job->terminate();
  auto status = process.try_wait();
  if (status && !*status) {
    (void)process.terminate();
    // A child started without a job leads its own process group, whose id cannot be reused
    // while the child is not yet waited for: the group stands in for the job.
    if (!process.in_job() && process.pid() > 0) ::kill(-process.pid(), SIGKILL);
  }
  child.stdin_pipe.reset();
  (void)process.wait();
}

}  // namespace corvane::platform
