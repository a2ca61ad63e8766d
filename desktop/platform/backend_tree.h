#pragma once
// The backend's child record and the routine that ends the backend's whole process tree.

#include <filesystem>
#include <functional>
#include <string_view>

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

// One line for the desktop log.
using LogSink = std::function<void(std::string_view line)>;

// Ends the backend's tree and takes the record over: logs "stopping backend pid={}", terminates
// `backend_job()` (or, without a job, kills the backend's process group), closes its input
// pipe, waits for the backend to end, removes `desktop-backend.pid` from `data_dir`, logs
// "backend stopped" and closes every handle. Never fails; errors on the way are ignored.
// Must not be called with a lock held that `log` takes.
void terminate_backend_tree(ChildProcess child, const std::filesystem::path& data_dir,
                            const LogSink& log);

}  // namespace corvane::platform
