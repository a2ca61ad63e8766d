#pragma once
// Internal to the process layer: what a freshly forked child needs, prepared before the fork
// so that the child allocates nothing (after fork() in a threaded process only
// async-signal-safe calls are sound).

#include <sys/types.h>

#include <cstdint>

namespace corvane::platform::detail {

// A message on the report pipe from the child to the spawner.
struct ChildReport {
  std::int32_t kind;  // kReady: value is the program's pid; kFailed: value is an errno
  std::int32_t value;
};
inline constexpr std::int32_t kReportReady = 1;
inline constexpr std::int32_t kReportFailed = 2;

// The byte that opens the start gate.
inline constexpr char kGateOpen = 'G';

struct SpawnPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: stay where the spawner is

  // Descriptor mapping: sources[i] becomes targets[i] in the child.
  const int* sources = nullptr;
  const int* targets = nullptr;
  int mapping_count = 0;
  int* scratch = nullptr;  // mapping_count + 2 ints for the child's own use

  int gate_fd = -1;      // read end: one kGateOpen byte releases the child
  int report_fd = -1;    // write end of the report pipe
  int lifeline_fd = -1;  // with a job: the lifeline's read end the keeper holds; else -1
  int max_fd = 1024;     // fallback bound when close_range is missing
};

// Runs in the forked child: with a job, becomes the keeper and forks the program's process;
// without, sets the child up and execs. Never returns.
[[noreturn]] void run_forked_child(const SpawnPlan& plan);

}  // namespace corvane::platform::detail
