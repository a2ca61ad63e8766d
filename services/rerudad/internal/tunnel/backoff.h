#pragma once
// The two waiting rules of the tunnel, kept pure so they are tested without timers.
//
// `SessionBackoff`: the run loop's wait before the next dial. Waits double from `min` up to
// `max`; a session that lived longer than 5 s starts the sequence again; a rejection waits at
// least `rejected`.
//
// `RefusedBackoff`: the wait before refused routes are declared again. It starts at the base
// (`refused`, or the larger of `max_retry` and 1 s when that is not positive), doubles up to the
// cap (`refused_max`, never below the base) while routes stay refused, and resets when an answer
// refuses nothing. Not thread-safe: each belongs to one loop.

#include <chrono>

namespace rerudad::tunnel {

using Duration = std::chrono::nanoseconds;

class SessionBackoff {
 public:
  SessionBackoff(Duration min, Duration max, Duration rejected)
      : min_(min), max_(max), rejected_(rejected), backoff_(min) {}

  // The wait after a session that lasted `lived` and ended as `was_rejected` says.
  Duration Next(Duration lived, bool was_rejected);

 private:
  Duration min_, max_, rejected_, backoff_;
};

class RefusedBackoff {
 public:
  RefusedBackoff(Duration refused, Duration refused_max, Duration max_retry);

  // After an answer: 0 when nothing is refused (and the sequence resets), else the next wait.
  Duration Next(bool any_refused);
  Duration current() const { return wait_; }

 private:
  Duration base_, cap_;
  Duration wait_{0};
};

}  // namespace rerudad::tunnel
