#pragma once
// Test helper: bounded waits on a condition, driven by a Clock (the real one by default; a
// ManualClock makes a long limit cost no real time).
// - `eventually` polls until the condition holds, or `limit` has passed; it answers whether the
//   condition held, and checks it once more at the deadline.
// - `holds_throughout` answers false as soon as the condition fails within `window`, true when it
//   held at every poll: for "this must not happen" checks instead of a sleep and one look.

#include <chrono>
#include <functional>

#include "corvane/common/clock.h"

namespace corvane::testing {

struct Poll {
  std::chrono::milliseconds limit = std::chrono::seconds(5);
  std::chrono::milliseconds every = std::chrono::milliseconds(5);
  Clock* clock = nullptr;  // none: the system clock
};

bool eventually(const std::function<bool()>& condition, Poll poll = {});
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

bool holds_throughout(const std::function<bool()>& condition, std::chrono::milliseconds window,
                      Poll poll = {});

}  // namespace corvane::testing
