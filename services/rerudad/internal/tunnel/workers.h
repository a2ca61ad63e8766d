#pragma once
// `Workers`: the threads that carry the destinations' sockets and their copy loops, one
// io_context each, so that the session's thread keeps only the WebSocket and the multiplexer.
//
// `Start` makes the threads (as many as it can, up to the count); `Next` hands out their
// executors round robin, or `fallback` when none is running. `Stop` ends the threads and waits
// for them; what was still parked on a context is dropped when the Workers are destroyed.
// Start, Stop and the destructor are for one owning thread; Next may be called from any thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace rerudad::tunnel {

class Workers {
 public:
  // Threads for this machine: one per hardware thread but the session's, at least 1, at most 8.
  static std::size_t DefaultCount();

  explicit Workers(std::size_t count);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts the threads once; a thread the system refuses ends the start there (the error text
  // is returned and the threads made so far serve).
  std::optional<std::string> Start();
  boost::asio::any_io_executor Next(const boost::asio::any_io_executor& fallback);
  std::size_t Running() const { return running_.load(std::memory_order_acquire); }
  void Stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  struct Worker {
    boost::asio::io_context ioc{1};
    std::optional<Guard> guard;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> running_{0};
  std::atomic<std::size_t> next_{0};
  bool started_ = false;
};

}  // namespace rerudad::tunnel
