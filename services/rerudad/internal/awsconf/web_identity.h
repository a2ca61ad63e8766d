#pragma once
// Web identity credentials: the token file (AWS_WEB_IDENTITY_TOKEN_FILE, read again on every
// fetch, since the platform rotates it) is exchanged with STS AssumeRoleWithWebIdentity for
// AWS_ROLE_ARN under AWS_ROLE_SESSION_NAME (or a generated name). The call is unsigned.
// Thread-safe.

#include <string>

#include "awsconf/configuration.h"
#include "awsconf/credentials.h"
// ParseSTSCredentials, which the token issuer reads through this header.
#include "awsconf/sts_role.h"

namespace rerudad::awsconf {

class WebIdentityCredentials final : public CredentialsProvider {
 public:
  // `sts` supplies region, endpoint overrides, HTTP options and clock; its credentials are not
  // used.
  WebIdentityCredentials(Configuration sts, std::string token_file, std::string role_arn,
                         std::string session_name)
      : sts_(std::move(sts)),
        token_file_(std::move(token_file)),
        role_arn_(std::move(role_arn)),
        session_name_(std::move(session_name)) {}
  corvane::Result<Credentials> Retrieve() override;

 private:
  Configuration sts_;
  std::string token_file_, role_arn_, session_name_;
};

}  // namespace rerudad::awsconf
