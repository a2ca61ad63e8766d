#include "snowauth/token_cache.h"

#include <algorithm>

namespace rerudad::snowauth {

WallTime WallClock() { return std::chrono::system_clock::now(); }

std::chrono::seconds TokenCache::reuseWindow(std::chrono::seconds lifetime) {
  return std::min(lifetime - std::chrono::minutes(2), std::chrono::seconds(30));
}

corvane::Result<std::string> TokenCache::Get(const Fetch& fetch) {
  std::lock_guard lock(mu_);
  const WallTime now = now_();
  if (!token_.empty() && now < reuse_till_) return token_;
  auto minted = fetch(now);
  if (!minted) return corvane::fail(minted.error());
  token_ = minted->token;
  reuse_till_ = now + reuseWindow(minted->lifetime);
  return token_;
}

void TokenCache::Invalidate() {
  std::lock_guard lock(mu_);
  token_.clear();
}

}  // namespace rerudad::snowauth
