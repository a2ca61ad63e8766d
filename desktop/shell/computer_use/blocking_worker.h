#pragma once
// Runs blocking work (a request to the backend, a native dialog, an outside program) on a thread
// of its own and waits for it, so that a failure inside the work becomes an answer: nullopt when
// the work ended without one (it threw). Thread-safe.

#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <utility>

namespace corvane::desktop {

template <typename Fn>
auto run_blocking_worker(Fn fn) -> std::optional<decltype(fn())> {
  using T = decltype(fn());
  std::packaged_task<T()> task(std::move(fn));
  std::future<T> answer = task.get_future();
  std::thread(std::move(task)).join();
  try {
    return answer.get();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace corvane::desktop
