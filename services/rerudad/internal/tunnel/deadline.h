#pragma once
// Runs an action once when a time limit passes, unless the Deadline is destroyed or disarmed
// first. Used to bound dials, sign-in and closes by closing the socket under them. Use on one
// executor only; the action runs on it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace rerudad::tunnel {

class Deadline {
 public:
  Deadline(boost::asio::any_io_executor ex, std::chrono::nanoseconds limit,
           std::function<void()> action)
      : armed_(std::make_shared<bool>(true)), timer_(ex, limit) {
    timer_.async_wait([armed = armed_, action = std::move(action)](boost::system::error_code ec) {
      if (!ec && *armed) action();
    });
  }
  ~Deadline() { Disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Disarm() {
    *armed_ = false;
    timer_.cancel();
  }

 private:
  std::shared_ptr<bool> armed_;
  boost::asio::steady_timer timer_;
};

}  // namespace rerudad::tunnel
