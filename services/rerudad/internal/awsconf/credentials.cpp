#include "awsconf/credentials.h"

namespace rerudad::awsconf {

CachedCredentials::CachedCredentials(std::shared_ptr<CredentialsProvider> inner,
                                     const corvane::Clock& clock)
    : inner_(std::move(inner)), clock_(clock) {}

corvane::Result<Credentials> CachedCredentials::Retrieve() {
  std::lock_guard lock(mu_);
  // Refresh ahead of expiry so a request signed now is not rejected on arrival.
  constexpr auto kWindow = std::chrono::minutes(5);
  if (cached_ && (!cached_->Expires || clock_.wall_now() + kWindow < *cached_->Expires)) {
    return *cached_;
  }
  auto fresh = inner_->Retrieve();
  if (!fresh) return fresh;
  cached_ = *fresh;
  return fresh;
}

}  // namespace rerudad::awsconf
