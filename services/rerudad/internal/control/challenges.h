#pragma once
// The memory of used request challenges: the last 16384 distinct challenges, in a set for
// constant-time lookup and a ring for eviction. Challenges compare as exact texts (letter case
// included). In memory only; empty at every start. Thread-safe; the lock covers only the update.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace rerudad::control {

class UsedChallenges {
 public:
  static constexpr std::size_t kCapacity = 16384;

  // Records `challenge` and answers true, or answers false when it is remembered as used.
  bool firstUse(std::string_view challenge);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
  std::vector<std::string> order_;
  std::size_t next_ = 0;
};

// 32 to 128 hex digits of either case, an even number of them.
bool validChallenge(std::string_view challenge);

}  // namespace rerudad::control
