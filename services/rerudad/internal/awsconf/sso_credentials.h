#pragma once
// Credentials from IAM Identity Center (single sign-on) with the token that `aws sso login` left
// in $HOME/.aws/sso/cache/<SHA-1 of the session name, or of the start URL for the older form>.json:
// GetRoleCredentials for the profile's sso_account_id and sso_role_name at the portal of the
// sso_region (AWS_ENDPOINT_URL_SSO overrides it). The connector does not refresh the sign-in;
// a missing or expired token asks for a new `aws sso login`. Thread-safe.

#include <optional>
#include <string>

#include "awsconf/configuration.h"
#include "awsconf/credentials.h"
#include "awsconf/shared_files.h"

namespace rerudad::awsconf {

struct SSOSettings {
  std::string Profile;   // for messages
  std::string CacheKey;  // the session name, or the start URL of the older form
  std::string Region;    // of the portal
  std::string AccountID;
  std::string RoleName;
};

// The profile's single sign-on settings; none when it has none, an error naming what is missing
// when they are incomplete.
corvane::Result<std::optional<SSOSettings>> profileSSO(const Profile& profile);

class SSOCredentials final : public CredentialsProvider {
 public:
  // `base` supplies endpoint overrides, HTTP options, HOME and the clock.
  SSOCredentials(Configuration base, SSOSettings settings)
      : base_(std::move(base)), settings_(std::move(settings)) {}
  corvane::Result<Credentials> Retrieve() override;

 private:
  Configuration base_;
  SSOSettings settings_;
};

}  // namespace rerudad::awsconf
