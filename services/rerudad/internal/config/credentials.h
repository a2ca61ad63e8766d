#pragma once
// Makers of the front-door credentials that need more than their settings (a key to parse, a
// workspace URL to check). Injected into `Load` so its checks can be tested without RSA keys;
// `defaultCredentialFactory` makes the real Snowflake key-pair and Databricks credentials, whose
// refusal texts pass through unchanged. Thread-safe.

#include <functional>
#include <memory>
#include <string_view>

#include "corvane/common/error.h"
#include "snowauth/credential.h"

namespace rerudad::config {

using CredentialPtr = std::shared_ptr<snowauth::Credential>;

struct CredentialFactory {
  std::function<corvane::Result<CredentialPtr>(std::string_view account, std::string_view user,
                                               std::string_view pem, std::string_view passphrase,
                                               std::string_view endpoint)>
      key_pair;
  std::function<corvane::Result<CredentialPtr>(std::string_view host, std::string_view client_id,
                                               std::string_view client_secret)>
      databricks;
};

CredentialFactory defaultCredentialFactory();

}  // namespace rerudad::config
