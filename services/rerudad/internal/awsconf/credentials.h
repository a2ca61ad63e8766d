#pragma once
// AWS credentials and where they come from. A `CredentialsProvider` fetches them (from the
// environment, the shared files, STS, the container endpoint or the instance metadata service);
// `CachedCredentials` keeps the last set until five minutes before it expires, so long-lived
// callers refresh as the source rotates them. Thread-safe.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/common/clock.h"
#include "corvane/common/error.h"

namespace rerudad::awsconf {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;                                      // empty for long-term keys
  std::optional<std::chrono::system_clock::time_point> Expires;  // none: never expires
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Fresh credentials, or an error naming the source and the cause.
  virtual corvane::Result<Credentials> Retrieve() = 0;
};

class CachedCredentials final : public CredentialsProvider {
 public:
  CachedCredentials(std::shared_ptr<CredentialsProvider> inner, const corvane::Clock& clock);
  // The cached set while it is more than 5 minutes from expiry; else asks `inner` (under the
  // lock, so concurrent callers share one fetch). A failure is returned and not cached.
  corvane::Result<Credentials> Retrieve() override;

 private:
  std::shared_ptr<CredentialsProvider> inner_;
  const corvane::Clock& clock_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
};

// Always answers the same set (environment or shared-file keys).
class StaticCredentials final : public CredentialsProvider {
 public:
  explicit StaticCredentials(Credentials c) : c_(std::move(c)) {}
  corvane::Result<Credentials> Retrieve() override { return c_; }

 private:
  Credentials c_;
};

}  // namespace rerudad::awsconf
