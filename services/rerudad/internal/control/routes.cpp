/*
 * Keeps the applied route list and its generation under one mutex, so that a list and its number
 * change together.
 */
#include "control/routes.h"

namespace rerudad::control {

void Routes::Init(std::vector<std::string> specs) {
  std::lock_guard lock(mu_);
  held_ = std::move(specs);
  ++generation_;
}

Routes::Outcome Routes::Set(const std::vector<std::string>& specs) {
  std::lock_guard lock(mu_);
  Outcome outcome;
  // Order and repeats count: the same specs in another order are a change.
  if (!held_ || *held_ != specs) {
    held_ = specs;
    ++generation_;
    outcome.changed = true;
    // `apply_` must not call back into this object, since the mutex is not recursive.
    if (apply_) apply_(specs);
  }
  outcome.generation = generation_;
  return outcome;
}

std::optional<std::vector<std::string>> Routes::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace rerudad::control
