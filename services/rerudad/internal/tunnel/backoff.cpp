/*
 * Computes the waits before redialling and before declaring refused routes again; each `Next` also
 * advances its sequence, so call it once per outcome.
 */
#include "tunnel/backoff.h"

#include <algorithm>

namespace rerudad::tunnel {

using namespace std::chrono_literals;

Duration SessionBackoff::Next(Duration lived, bool was_rejected) {
  if (lived > 5s) backoff_ = min_;
  Duration wait = backoff_;
  // The floor raises this wait only: with a backoff of 1 s and a floor of 30 s, 30 s is returned
  // and 2 s stored.
  if (was_rejected) wait = std::max(backoff_, rejected_);
  backoff_ = std::min(max_, backoff_ * 2);
  return wait;
}

RefusedBackoff::RefusedBackoff(Duration refused, Duration refused_max, Duration max_retry) {
  base_ = refused > Duration::zero() ? refused : std::max<Duration>(max_retry, 1s);
  cap_ = std::max(refused_max, base_);
}

Duration RefusedBackoff::Next(bool any_refused) {
  if (!any_refused) {
    wait_ = Duration::zero();
    return wait_;
  }
  wait_ = wait_ <= Duration::zero() ? base_ : std::min(cap_, wait_ * 2);
  return wait_;
}

}  // namespace rerudad::tunnel
