#pragma once
// Role credentials from a shared-file profile with role_arn: the source credentials (another
// profile's, or the environment, instance or container role named by credential_source) sign
// an STS AssumeRole for the role under role_session_name (or a generated name), with the
// profile's external_id and duration_seconds (900 when unset). Thread-safe.

#include <chrono>
#include <string>

#include "awsconf/configuration.h"
#include "awsconf/credentials.h"

namespace rerudad::awsconf {

struct AssumeRoleSettings {
  std::string RoleARN;
  std::string SessionName;  // empty: a generated one
  std::string ExternalID;   // empty: none sent
  int DurationSeconds = 900;
};

class AssumeRoleCredentials final : public CredentialsProvider {
 public:
  // `sts` supplies region, endpoint overrides, HTTP options, clock and the source credentials
  // that sign the call.
  AssumeRoleCredentials(Configuration sts, AssumeRoleSettings settings)
      : sts_(std::move(sts)), settings_(std::move(settings)) {}
  corvane::Result<Credentials> Retrieve() override;

 private:
  Configuration sts_;
  AssumeRoleSettings settings_;
};

}  // namespace rerudad::awsconf
