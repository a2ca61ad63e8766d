/*
 * Checks a challenge's form and, separately, whether it is new; firstUse does not check the form
 * itself.
 */
#include "control/challenges.h"

namespace rerudad::control {

bool UsedChallenges::firstUse(std::string_view challenge) {
  std::string key(challenge);
  std::lock_guard lock(mu_);
  if (seen_.contains(key)) return false;
  if (order_.size() == kCapacity) {
    // Once the ring is full, next_ marks its oldest entry, which leaves the set before its slot is
    // reused; after 16383 next_ wraps to 0.
    seen_.erase(order_[next_]);
    order_[next_] = key;
    next_ = (next_ + 1) % kCapacity;
  } else {
    order_.push_back(key);
  }
  seen_.insert(std::move(key));
  return true;
}

bool validChallenge(std::string_view challenge) {
  if (challenge.size() < 32 || challenge.size() > 128 || challenge.size() % 2 != 0) return false;
  for (char c : challenge) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace rerudad::control
