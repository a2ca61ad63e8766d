/*
 * Supplies a real clock and a hand-driven one behind the same interface. The real one blocks the
 * thread, and its wait_for ends early on a stop request. The manual one inherits the default
 * wait_for, whose sleep just moves two time fields forward under a mutex.
 */
#include "corvane/common/clock.h"

#include <condition_variable>
#include <thread>

namespace corvane {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
  bool wait_for(Duration d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false and nothing notifies cv, so only the timeout or a stop request
    // ends the wait; the token then decides the answer.
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

bool Clock::wait_for(Duration d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  sleep_for(d);
  return !stop.stop_requested();
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock()
    : mono_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
      wall_(std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000)) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return mono_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

void ManualClock::sleep_for(Duration d) { advance(d); }

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  mono_ += d;
  // The wall clock's tick may be coarser than a nanosecond, so the cast drops any remainder.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

}  // namespace corvane
