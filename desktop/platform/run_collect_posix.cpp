/*
 * Starts a program with its standard output on a pipe, reads the pipe to end-of-file and then
 * waits for the exit status, all against one deadline set right after the spawn. Passing the
 * deadline or the size limit, or a failed poll or read, goes through one exit that ends the child
 * and reaps it before the error returns.
 */
#include "corvane/platform/run_collect.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "corvane/platform/os_error.h"
#include "corvane/platform/pipe.h"

namespace corvane::platform {
namespace {

using Steady = std::chrono::steady_clock;

Result<UniqueFd> open_null_for_writing() {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  return UniqueFd(fd);
}

}  // namespace

Result<CollectedRun> run_collecting_output(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           const CollectLimits& limits) {
  auto in = open_null_device();
  if (!in) return fail(in.error());
  auto err = open_null_for_writing();
  if (!err) return fail(err.error());
  auto out = make_pipe();
  if (!out) return fail(out.error());

  SpawnRequest request;
  request.program = program;
  request.args = args;
  request.stdio = {in->get(), out->write.get(), err->get()};
  auto child = spawn(request);
  // The parent's copy of the write end has to go, or the loop below would never see end-of-file.
  out->write.reset();
  if (!child) return fail(child.error());

  const auto deadline = Steady::now() + limits.time;
  auto give_up = [&](std::string why) -> Result<CollectedRun> {
    (void)child->terminate();
    (void)child->wait();
    return fail(std::move(why));
  };
  CollectedRun run;
  char buffer[4096];
  for (;;) {
    // Recomputed each round, so trickling output cannot extend the limit. The cast drops
    // fractions: 0.6 ms left counts as 0 and ends the run.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) {
      return give_up("still running after " + std::to_string(limits.time.count()) + " ms");
    }
    pollfd p{out->read.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return give_up(os_error(errno).message);
    if (ready == 0) continue;
    const ssize_t n = ::read(out->read.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(os_error(errno).message);
    if (n == 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
    // Output of exactly the limit passes; the string can exceed it by at most one 4096-byte read.
    if (run.output.size() > limits.output) {
      return give_up("more than " + std::to_string(limits.output) + " bytes of output");
    }
  }
  // Output closed; the program may still linger (or a child of it kept no copy of the pipe).
  for (;;) {
    auto status = child->try_wait();
    if (!status) return give_up(status.error().message);
    if (*status) {
      run.status = **status;
      return run;
    }
    if (Steady::now() >= deadline) {
      return give_up("still running after " + std::to_string(limits.time.count()) + " ms");
    }
    // The pidfd cuts this wait short when the child ends. The minimum of 1 ms avoids spinning on 0
    // and an endless wait on a negative value.
    pollfd p{child->pidfd(), POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    (void)::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count())));
  }
}

}  // namespace corvane::platform
