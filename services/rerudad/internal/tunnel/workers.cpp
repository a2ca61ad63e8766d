/*
 * The constructor only builds idle contexts; the first `Next` starts their threads in index order
 * and then picks among those running, and `Stop` ends them, which the destructor repeats before it
 * frees the contexts.
 */
#include "tunnel/workers.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace rerudad::tunnel {

namespace asio = boost::asio;

std::size_t Workers::DefaultCount() {
  // hardware_concurrency() may return 0, which gives 1 here; 4 gives 3 and 16 gives 4.
  const std::size_t hardware = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hardware > 1 ? hardware - 1 : 1, 1, 4);
}

Workers::Workers(std::size_t count) {
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    workers_.push_back(std::make_unique<Worker>());
  }
}

Workers::~Workers() {
  Stop();
  workers_.clear();
}

void Workers::start() {
  started_ = true;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    auto& w = workers_[i];
    // Without the guard `run()` would return at once on a context that has no work yet.
    w->guard.emplace(w->ioc.get_executor());
    try {
      w->thread = std::thread([ioc = &w->ioc, i] {
        const std::string name = "rr-worker-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.c_str());
        ioc->run();
      });
    } catch (const std::system_error& e) {
      // Starting ends at the first failure, so the running workers are exactly the first
      // `running_` entries, the range `Next` indexes.
      w->guard.reset();
      startError_ = e.what();
      return;
    }
    running_.fetch_add(1, std::memory_order_release);
  }
}

asio::any_io_executor Workers::Next(const asio::any_io_executor& fallback) {
  if (!started_) start();
  const std::size_t running = Running();
  if (running == 0) return fallback;
  return workers_[next_++ % running]->ioc.get_executor();
}

void Workers::Stop() {
  for (auto& w : workers_) {
    w->guard.reset();
    w->ioc.stop();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

}  // namespace rerudad::tunnel
