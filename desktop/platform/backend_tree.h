#pragma once
// A child record and the routine that ends a child's whole process tree.

#include <memory>

#include "corvane/platform/job.h"
#include "corvane/platform/process.h"
#include "corvane/platform/unique_fd.h"

namespace corvane::platform {

// A started child with the shell's ends of whichever standard streams were made pipes.
struct ChildProcess {
  Process process;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

// Ends the child's tree and takes the record over: terminates `job` (the job the child was
// started in; without one, kills the child's process group), closes its input pipe, waits for
// the child to end and closes every handle. Never fails; errors on the way are ignored.
void end_child_tree(ChildProcess child, const std::shared_ptr<Job>& job);

}  // namespace corvane::platform
