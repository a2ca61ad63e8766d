#pragma once
// The one cached access token of a minting credential, with its reuse window: a new token is
// reused for the smaller of (lifetime − 2 min) and 30 s, so a short-lived token is fetched again
// on the next dial. `get` holds the lock across the fetch, so concurrent callers share one
// request. Thread-safe.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "corvane/common/error.h"

namespace rerudad::snowauth {

using WallTime = std::chrono::system_clock::time_point;

// Wall-clock time: time asleep counts toward a token's age.
WallTime WallClock();

struct MintedToken {
  std::string token;
  std::chrono::seconds lifetime;
};

class TokenCache {
 public:
  using Now = std::function<WallTime()>;
  using Fetch = std::function<corvane::Result<MintedToken>(WallTime now)>;

  explicit TokenCache(Now now) : now_(std::move(now)) {}

  // The cached token while inside its window, else a fresh one from `fetch`. A failed fetch
  // leaves the cache as it was.
  corvane::Result<std::string> Get(const Fetch& fetch);
  void Invalidate();

  static std::chrono::seconds reuseWindow(std::chrono::seconds lifetime);

 private:
  Now now_;
  std::mutex mu_;
  std::string token_;
  WallTime reuse_till_{};
};

}  // namespace rerudad::snowauth
