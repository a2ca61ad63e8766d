#pragma once
// The connector's start: a program started in the given job with exactly the given
// environment and descriptors, behind the start gate (platform/process.h). Thread-safe; takes
// `spawn_lock()` itself.

#include <filesystem>
#include <string>
#include <vector>

#include "corvane/common/error.h"
#include "corvane/platform/job.h"
#include "corvane/platform/process.h"

namespace corvane::platform {

using SpawnedProcess = Process;

// Fails, checked in this order, with "no kill-on-close job for the Rerudad" (`job` is null), "a NUL
// inside a path or argument", "an argument that needs quoting" (a double quote in the program
// path), "an environment entry Windows cannot hold" (an empty name, a name holding "=" or NUL, a
// value holding NUL), "a null handle" (a negative descriptor), or the system's error of the start
// (a missing program among them). The child's environment is written in the order of the names
// upper-cased, equal names keeping their given order. The caller keeps its descriptors and closes
// them after the start.
Result<SpawnedProcess> spawn_process_in_job(const std::shared_ptr<Job>& job,
                                            const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const std::vector<EnvEntry>& env,
                                            const StdStreams& stdio,
                                            const std::vector<InheritedFd>& extra_fds);

// The environment entries in the order a child receives them (stable sort by upper-cased name).
std::vector<EnvEntry> sorted_environment(std::vector<EnvEntry> env);

// The shell's `SystemRoot` when set and valid UTF-8, else "C:\Windows".
std::string system_root_or_default();

}  // namespace corvane::platform
