#pragma once
// Starting child processes with an exact environment and an exact set of descriptors.
//
// A child sees only the environment entries it is given (nothing is inherited), standard input,
// output and error from the given descriptors, the listed extra descriptors at the numbers the
// caller names, and nothing else: every other descriptor is closed before the program runs.
// A child is started behind a start gate: it is created (and, with a job, placed in the job's
// process tree) and only then released to exec its program, so it never runs outside its job.
// The child is named by a pidfd, so a reused process id is never mistaken for it.
//
// With a job (platform/job.h) the child runs under a small keeper process of the job that
// ends the child's whole process tree when the job is terminated, when the job is destroyed
// and when the shell ends in any way (SIGKILL included); the keeper lives exactly as long as
// the child's tree and ends with the child's own exit status.
//
// Thread-safety: the free functions may be called from any thread; every creation holds
// `spawn_lock()` itself, so callers must not hold it. A Process may be polled, waited for and
// terminated from several threads at once; moving or destroying it needs exclusive use.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/common/clock.h"
#include "corvane/common/error.h"
#include "corvane/platform/unique_fd.h"

namespace corvane::platform {

class Job;
class PendingProcess;
struct SpawnRequest;
Result<PendingProcess> create_process(const SpawnRequest& request);

struct EnvEntry {
  std::string name;
  std::string value;
};

// A descriptor of this process handed to the child as descriptor `child_fd`.
struct InheritedFd {
  int fd = -1;
  int child_fd = -1;
};

// The child's standard input, output and error (descriptors of this process, not taken over).
struct StdStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

struct SpawnRequest {
  std::filesystem::path program;             // run as it is: no PATH search
  std::vector<std::string> args;             // after argv[0], which is `program`
  std::vector<EnvEntry> env;                 // the child's whole environment
  std::optional<std::filesystem::path> cwd;  // default: this process's working directory
  StdStreams stdio;
  std::vector<InheritedFd> extra_fds;
  // When set, standard output and error both append to this file (created 0600), in place of
  // stdio.out and stdio.err.
  std::optional<std::filesystem::path> output_file;
  std::shared_ptr<Job> job;  // null: no job (the child gets a process group of its own)
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = 0;    // valid when signal == 0
  int signal = 0;  // non-zero: ended by this signal
  bool exited() const { return signal == 0; }
  // The exit code, or 128 + the signal as a shell reports it.
  int exit_code() const { return signal == 0 ? code : 128 + signal; }
  bool operator==(const ExitStatus&) const = default;
};
// "exit code 3" or "signal 9".
std::string describe(const ExitStatus& status);

// A started child. Destroying it neither waits for nor ends the child (a job still ends it).
class Process {
 public:
  Process() = default;
  Process(Process&&) noexcept = default;
  Process& operator=(Process&&) noexcept = default;

  bool valid() const { return pidfd_.valid(); }
  // The program's process id (as logged and written to pid files).
  pid_t pid() const { return pid_; }
  // Descriptor that becomes readable when the child has ended.
  int pidfd() const { return pidfd_.get(); }
  // True when the child runs under a job's keeper.
  bool in_job() const { return kept_; }

  // Without waiting: the exit status once the child has ended, nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits without a time limit.
  Result<ExitStatus> wait();
  // Waits up to `timeout` as `clock` measures it, checking every `step`; nullopt when the child
  // still runs at the deadline.
  Result<std::optional<ExitStatus>> wait_for(Clock& clock, Clock::Duration timeout,
                                             Clock::Duration step = std::chrono::milliseconds(10));
  // Ends the child at once (SIGKILL; with a job, the child's whole tree). Succeeds as well when
  // the child has already ended. Does not wait.
  Result<void> terminate();

 private:
  friend class PendingProcess;
  friend Result<PendingProcess> create_process(const SpawnRequest& request);
  Process(pid_t pid, UniqueFd pidfd, bool kept)
      : pid_(pid), pidfd_(std::move(pidfd)), kept_(kept), mu_(std::make_unique<std::mutex>()) {}
  pid_t pid_ = -1;
  UniqueFd pidfd_;  // names this process's own child: the program, or its keeper
  bool kept_ = false;
  std::unique_ptr<std::mutex> mu_;    // guards status_ and the reaping
  std::optional<ExitStatus> status_;  // set once the child has been reaped
};

// A child created and held at its start gate: it has not run any of its program yet.
// Destroying it without release() ends the child and waits for it.
class PendingProcess {
 public:
  PendingProcess(PendingProcess&&) noexcept = default;
  PendingProcess& operator=(PendingProcess&&) noexcept;
  PendingProcess(const PendingProcess&) = delete;
  ~PendingProcess();

  pid_t pid() const { return process_.pid(); }
  // Lets the child exec its program. Fails with the system's error when exec fails (for
  // example a missing program); the child is then waited for.
  Result<Process> release();

 private:
  friend Result<PendingProcess> create_process(const SpawnRequest& request);
  PendingProcess(Process process, UniqueFd gate, UniqueFd report)
      : process_(std::move(process)), gate_(std::move(gate)), report_(std::move(report)) {}
  void abandon();
  Process process_;
  UniqueFd gate_;
  UniqueFd report_;
};

// Creates the child and holds it at its start gate. Fails with an invalid-input text
// ("a NUL inside a path or argument", "an environment entry Windows cannot hold",
// "a null handle", or "two inherited handles at descriptor N") before anything is created,
// else with the system's error (of fork, pidfd, opening the output file, the working directory,
// or setting up the child's descriptors).
Result<PendingProcess> create_process(const SpawnRequest& request);

// create_process, then release.
Result<Process> spawn(const SpawnRequest& request);

// The lock held around every child-process creation of the shell.
std::mutex& spawn_lock();

}  // namespace corvane::platform
