#pragma once
// `Parking`: a completion handler parked where its own execution context can reach it, to be
// woken from another thread. The handler waits in a service of that context and counts as work
// there until woken. `Wake` posts it to its executor, at most once per park. The context's
// shutdown destroys every handler still parked (so a coroutine waiting in one unwinds with the
// context, and whatever its frames own goes too); from then on a wake does nothing. Why that
// never posts into a context that is shut down or gone: a wake posts while holding the lock
// that the service's shutdown takes, and a context shuts its services down newest first, ours
// before the scheduler that drains the queue; the wake's shared state outlives the context.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace rerudad::wsframe {

namespace detail {
class ParkingLot;
}

class Parking {
 public:
  using Handler = boost::asio::any_completion_handler<void()>;

  Parking() = default;
  Parking(Parking&& other) noexcept;
  Parking& operator=(Parking&& other) noexcept;
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;
  ~Parking() = default;  // a parked handler stays parked: only Wake or the shutdown ends it

  // Parks `handler` on the context of `ex`, where it is posted when woken.
  static Parking Park(const boost::asio::any_io_executor& ex, Handler handler);

  // Posts the parked handler, unless already woken or its context shut down; empties this.
  void Wake();

  explicit operator bool() const { return lot_ != nullptr; }

 private:
  std::shared_ptr<detail::ParkingLot> lot_;
  std::uint64_t ticket_ = 0;
};

namespace detail {

// The handlers parked on one context, shared between its service and the tickets.
class ParkingLot {
 public:
  std::uint64_t Add(const boost::asio::any_io_executor& ex, Parking::Handler handler);
  void Wake(std::uint64_t ticket);
  void Shutdown();

 private:
  struct Entry {
    // Optional, so that it is only ever constructed and destroyed: this asio's move assignment
    // of a handler recurses without end.
    std::optional<Parking::Handler> handler;
    boost::asio::any_io_executor work;  // tracked: keeps the context running meanwhile
  };
  std::mutex mu_;
  bool shut_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Entry> parked_;
};

}  // namespace detail
}  // namespace rerudad::wsframe
