#pragma once
// An owner for background threads. Each task runs on a std::jthread of its own and receives the
// runner's stop token; long waits in a task wait on that token (Clock::wait_for, or a
// condition_variable_any) so that stopping does not wait out a poll interval.
//
// - spawn answers an error, and runs nothing, once stopping has begun; the caller logs it.
// - stop_and_join requests stop, refuses new work and joins every task. It is idempotent, and a
//   second caller returns only once the first has joined everything. The destructor calls it.
// - request_stop only requests stop and refuses new work; it returns at once. A loop that may be
//   waiting on the runner's own caller (a task blocked on the main thread, for instance) is
//   stopped this way first and joined once that caller is free.
// - A finished task's thread is joined (reaped) by the next spawn, so a long run keeps only the
//   threads that still run, plus those that ended since the last spawn.
// - Re-entrancy: a task may spawn another task (refused once stopping). A task that calls
//   stop_and_join, or drops the last owner of the runner, requests stop and returns without
//   joining (a thread cannot join itself, and two tasks joining each other would never end): the
//   remaining threads end on the stop request and are joined by the next stop_and_join called
//   from outside the runner's tasks, or, when the runner is destroyed by one of its tasks, they
//   end on their own and keep the runner's bookkeeping alive until then.
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "corvane/common/error.h"

namespace corvane {

class TaskRunner {
 public:
  using Task = std::function<void(std::stop_token)>;

  TaskRunner();
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts `fn` on a thread of its own; `what` names it in the error. Fails once stopping.
  Result<void> spawn(std::string what, Task fn);
  void request_stop();
  void stop_and_join();

  bool stopping() const;
  // Threads spawned and not yet joined (running, or ended and not yet reaped).
  std::size_t thread_count() const;
  // Whether the calling thread is one of this runner's tasks.
  bool in_task() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane
