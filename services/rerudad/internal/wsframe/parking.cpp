#include "wsframe/parking.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace rerudad::wsframe {

namespace asio = boost::asio;

namespace {

// Owns the context's lot; its shutdown drops the handlers still parked.
class ParkingService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ParkingService(asio::execution_context& context)
      : service(context), lot(std::make_shared<detail::ParkingLot>()) {}

  const std::shared_ptr<detail::ParkingLot> lot;

 private:
  void shutdown() override { lot->Shutdown(); }
};

}  // namespace

Parking::Parking(Parking&& other) noexcept
    : lot_(std::move(other.lot_)), ticket_(std::exchange(other.ticket_, 0)) {}

Parking& Parking::operator=(Parking&& other) noexcept {
  lot_ = std::move(other.lot_);
  ticket_ = std::exchange(other.ticket_, 0);
  return *this;
}

Parking Parking::Park(const asio::any_io_executor& ex, Handler handler) {
  auto& context = asio::query(ex, asio::execution::context);
  Parking parking;
  parking.lot_ = asio::use_service<ParkingService>(context).lot;
  parking.ticket_ = parking.lot_->Add(ex, std::move(handler));
  return parking;
}

void Parking::Wake() {
  auto lot = std::move(lot_);
  if (lot) lot->Wake(std::exchange(ticket_, 0));
}

namespace detail {

std::uint64_t ParkingLot::Add(const asio::any_io_executor& ex, Parking::Handler handler) {
  std::lock_guard lock(mu_);
  const std::uint64_t ticket = next_++;
  if (shut_) {
    // Only while the context's other services shut down, when nothing runs: the waiter
    // checks again whenever it is woken, so waking it at once is safe.
    asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    return ticket;
  }
  auto& entry = parked_[ticket];
  entry.work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  entry.handler.emplace(std::move(handler));
  return ticket;
}

void ParkingLot::Wake(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  if (shut_) return;
  const auto it = parked_.find(ticket);
  if (it == parked_.end()) return;
  // Posted, and the work given back, under the lock: Shutdown waits for both.
  asio::post(it->second.work, [handler = Parking::Handler(std::move(*it->second.handler))]() mutable {
    std::move(handler)();
  });
  parked_.erase(it);
}

void ParkingLot::Shutdown() {
  std::map<std::uint64_t, Entry> dropped;
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    dropped.swap(parked_);
  }
  // Destroyed outside the lock: a coroutine's handler posts its unwinding to the context.
}

}  // namespace detail
}  // namespace rerudad::wsframe
