/*
 * Runs the server on its own thread while the caller waits for a stop request or the server's own
 * end, whichever comes first.
 */
#include "control/serve_until.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace rerudad::control {

corvane::Result<void> ServeUntil(int listen_fd, std::stop_token stop,
                                 std::shared_ptr<Server> handler, std::chrono::nanoseconds grace,
                                 HttpLimits limits) {
  HttpServer http(std::move(handler), listen_fd, limits);
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<corvane::Result<void>> served;
  std::thread serving;
  try {
    serving = std::thread([&] {
      auto result = http.Serve();
      std::lock_guard lock(mu);
      served = std::move(result);
      cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return corvane::fail(std::string("control server: cannot start a thread: ") + e.what());
  }
  bool failed_by_itself = false;
  {
    std::unique_lock lock(mu);
    // Returns the predicate's value, so it is true when `Serve` has ended, even if a stop was
    // requested too.
    failed_by_itself = cv.wait(lock, stop, [&] { return served.has_value(); });
  }
  if (!failed_by_itself) http.Shutdown(grace);
  // The thread refers to the locals above, so it must end before they do; after the join, `served`
  // can be read without the lock.
  serving.join();
  if (failed_by_itself) return *served;
  return {};
}

}  // namespace rerudad::control
