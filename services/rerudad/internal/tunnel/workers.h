#pragma once
// `Workers`: the threads that carry the destinations' sockets and their copy loops, one
// io_context each, so that the session's thread keeps only the WebSocket and the multiplexer.
//
// `Next` hands out the workers' executors round robin; its first call makes the threads (as many
// as the system allows, up to the count), so that a connector that serves no stream keeps none.
// With no thread running it returns `fallback`. `Stop` ends the threads and waits for them; what
// was still parked on a context is dropped when the Workers are destroyed. Next is for one
// thread (the session's); Stop and the destructor for the owner, once that thread has ended.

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
  // Threads for this machine: one per hardware thread but the session's, at least 1, at most 4
  // (the session's thread is busy long before four workers are).
  static std::size_t DefaultCount();

  explicit Workers(std::size_t count);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  boost::asio::any_io_executor Next(const boost::asio::any_io_executor& fallback);
  // The error of the thread the system refused at the start, if any (the others serve).
  const std::optional<std::string>& StartError() const { return startError_; }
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
  void start();

  std::atomic<std::size_t> running_{0};
  std::size_t next_ = 0;
  bool started_ = false;
  std::optional<std::string> startError_;
};

}  // namespace rerudad::tunnel
