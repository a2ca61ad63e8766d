#pragma once
// Runs an outside program to its end and collects its standard output, within bounds: the
// program gets an argument vector (never a shell line), an empty environment, an empty standard
// input and a discarded standard error. A program that runs past the time limit, or writes more
// than the output limit, is ended and the run fails, so that a hanging tool cannot hold its
// caller for ever. Thread-safe.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/common/error.h"
#include "corvane/platform/process.h"

namespace corvane::platform {

struct CollectLimits {
  std::chrono::milliseconds time{10'000};
  std::size_t output = 64 * 1024;  // bytes of standard output
};

struct CollectedRun {
  ExitStatus status;
  std::string output;  // standard output, as written
};

// Fails when the program cannot be started, when its output cannot be read, or with "still
// running after {} ms" / "more than {} bytes of output" once a limit is passed (the program is
// then ended).
Result<CollectedRun> run_collecting_output(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           const CollectLimits& limits = {});

}  // namespace corvane::platform
