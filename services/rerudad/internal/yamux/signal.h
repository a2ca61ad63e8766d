#pragma once
// A wake-up for coroutines on one executor: `wait` suspends until `notify_all` or the deadline.
// Waiters re-check their condition after every wake-up, so a notify with nobody waiting is
// harmless. Not thread-safe: use it from the one executor its users run on.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

namespace rerudad::yamux::detail {

class Signal {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Returns when notified or when `deadline` has passed (check the clock to tell which).
  boost::asio::awaitable<void> wait(TimePoint deadline = TimePoint::max()) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    waiters_.push_back(&timer);
    struct Unlink {
      std::vector<boost::asio::steady_timer*>& list;
      boost::asio::steady_timer* t;
      ~Unlink() { std::erase(list, t); }
    } unlink{waiters_, &timer};
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  void notify_all() {
    for (auto* t : waiters_) t->cancel();
  }

 private:
  std::vector<boost::asio::steady_timer*> waiters_;
};

}  // namespace rerudad::yamux::detail
