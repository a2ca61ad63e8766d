#pragma once
// The route list currently applied, shared by the control API and the tunnel. `Set` replaces it
// and calls `apply` (the tunnel manager's Apply, which may wait up to 5 s) with the lock held, so
// policy updates run one at a time; `Held` waits while one is in progress. Each change raises a
// generation, which the saved state uses to keep policy.json in step with the routes in force.
// Thread-safe.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rerudad::control {

class Routes {
 public:
  using ApplyFn = std::function<void(const std::vector<std::string>& specs)>;

  explicit Routes(ApplyFn apply) : apply_(std::move(apply)) {}

  // Fills the held list without applying it (the wiring applies the restored list itself).
  void Init(std::vector<std::string> specs);

  struct Outcome {
    bool changed = false;
    std::uint64_t generation = 0;  // of the list now held (raised by each change)
  };
  // When `specs` differs from the held list: holds a copy and applies it, lock held. The
  // generation answered orders this list among concurrent updates (for the saved state).
  Outcome Set(const std::vector<std::string>& specs);

  // A copy of the held list; nullopt when never set.
  std::optional<std::vector<std::string>> Held() const;

 private:
  ApplyFn apply_;
  mutable std::mutex mu_;
  std::optional<std::vector<std::string>> held_;
  std::uint64_t generation_ = 0;
};

}  // namespace rerudad::control
