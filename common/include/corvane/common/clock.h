#pragma once
// Injected time. Every wait, poll and deadline goes through a Clock so that tests replace it and
// a 300 s deadline takes milliseconds. `system_clock()` is the real one; `ManualClock` is a
// test clock whose sleep advances its own time at once. Both are thread-safe.

#include <chrono>
#include <mutex>
#include <stop_token>

namespace corvane {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Monotonic time, for deadlines and intervals.
  virtual TimePoint now() const = 0;
  // Wall-clock time, for log stamps and records.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual void sleep_for(Duration d) = 0;
  // Sleeps `d` unless `stop` is requested first, and wakes as soon as it is. Answers false when
  // stop was requested (before or during the wait). This default checks around sleep_for, so a
  // clock whose sleeps pass at once needs nothing more.
  virtual bool wait_for(Duration d, std::stop_token stop);
};

// The process's real clock (a singleton without state).
Clock& system_clock();

class ManualClock final : public Clock {
 public:
  ManualClock();
  TimePoint now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  // Advances this clock's time by `d` and returns at once.
  void sleep_for(Duration d) override;
  void advance(Duration d);

 private:
  mutable std::mutex mu_;
  TimePoint mono_;
  std::chrono::system_clock::time_point wall_;
};

}  // namespace corvane
