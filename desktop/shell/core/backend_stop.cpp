/*
 * Ends the backend in two ways: deliberately, within a turn, or by noticing that a serving backend
 * has exited. Both paths compete for the child in the slot, and whichever takes it out under the
 * slot's mutex does the cleanup. `serving` tells them apart: a deliberate stop clears it before
 * touching the slot, so the watch stays silent. Slow work, such as stopping the helper and the
 * connector, and logging run outside the slot's mutex.
 */
#include "corvane/shell/core/backend_stop.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "corvane/platform/backend_tree.h"
#include "corvane/shell/core/start_supervision.h"

namespace corvane::desktop {

void stop_backend_in_turn(BackendRuntime& rt, const std::filesystem::path& data_dir,
                          const LogFn& log) {
  if (auto problem = wait_computer_use_helper()) {
    log(fmt::format("Computer Use shutdown: {}", *problem));
  }
  // Must come before `take_backend`: the watch rechecks this flag under the slot's mutex, so it
  // cannot report the coming end as unexpected.
  rt.serving = false;
  stop_rerudad_locked(rt.rerudad, "Corvane is stopping its backend", log);
  std::optional<platform::ChildProcess> child = take_backend(rt);
  if (!child) return;
  terminate_backend_tree(rt, std::move(*child), data_dir, log);
}

void terminate_backend_tree(BackendRuntime& rt, platform::ChildProcess child,
                            const std::filesystem::path& data_dir, const LogFn& log) {
  log(fmt::format("stopping backend pid={}", child.process.pid()));
  platform::end_child_tree(std::move(child), rt.backend_job.get());
  // The error code overload keeps a missing pid file from throwing.
  std::error_code ignored;
  std::filesystem::remove(backend_pid_file(data_dir), ignored);
  log("backend stopped");
}

void stop_backend(BackendRuntime& rt, const std::filesystem::path& data_dir, const LogFn& log) {
  // A turn is not recursive: a caller that already holds one would wait here for itself, hence the
  // separate in-turn variant.
  BackendTurn turn(rt.turns);
  stop_backend_in_turn(rt, data_dir, log);
}

std::optional<std::string> check_backend_exit(BackendRuntime& rt,
                                              const std::filesystem::path& data_dir,
                                              const LogFn& log,
                                              const std::function<void()>& show_stopped) {
  // A cheap look without the lock; the answer that counts is the second check under it.
  if (!rt.serving) return std::nullopt;
  std::optional<platform::ChildProcess> dead;
  std::uint32_t code = 0;
  {
    std::lock_guard lock(rt.slot.mu);
    // A stop or restart clears the flag before it touches the slot.
    if (!rt.serving || !rt.slot.child) return std::nullopt;
    auto status = rt.slot.child->process.try_wait();
    if (!status || !*status) return std::nullopt;
    code = static_cast<std::uint32_t>((*status)->exit_code());
    // Taken out under the same lock as the exit query, so a concurrent stop finds the slot empty
    // and does not end this child a second time.
    dead = std::exchange(rt.slot.child, std::nullopt);
    rt.serving = false;
    // With no spawn in flight the job holds only what the dead backend left behind; while one
    // is in flight, ending the job would end the new backend too.
    // The same holds for the pid file, which a launch in flight rewrites.
    if (rt.slot.launching == 0) {
      // Still under the slot's mutex, because `begin_launch` needs it too: no spawn can be
      // announced between the count check and this kill.
      if (auto job = rt.backend_job.get()) job->terminate();
      std::error_code ignored;
      std::filesystem::remove(backend_pid_file(data_dir), ignored);
    }
  }
  (void)dead->process.terminate();
  dead.reset();
  wait_computer_use_helper();
  {
    // The connector has its own mutex, taken only after the slot's is released, so the two are
    // never nested here.
    std::lock_guard connector(rt.rerudad.mu);
    stop_rerudad(rt.rerudad.slot, "the backend exited unexpectedly", log);
  }
  const std::string text = exit_text(code);
  log(fmt::format("backend exited unexpectedly ({})", text));
  if (show_stopped) show_stopped();
  return text;
}

void watch_backend_exit(BackendRuntime& rt, Clock& clock, const std::filesystem::path& data_dir,
                        const LogFn& log, const std::function<void()>& show_stopped,
                        std::stop_token stop) {
  while (!stop.stop_requested()) {
    clock.sleep_for(std::chrono::seconds(1));
    // Looks again after the sleep, so a stop requested meanwhile ends the watch without another
    // check; ending can take up to a second.
    if (stop.stop_requested()) break;
    check_backend_exit(rt, data_dir, log, show_stopped);
  }
}

}  // namespace corvane::desktop
