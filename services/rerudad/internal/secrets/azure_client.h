#pragma once
// The Key Vault client the Azure source talks to, and its default: a bearer token from the
// Azure identity chain (azure_identity.h) and GET {vault}/secrets/{name}?api-version=7.4.
// Errors come back classified so the source can explain them. Thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "awsconf/env.h"
#include "corvane/common/error.h"
#include "httpclient/http_client.h"

namespace rerudad::secrets {

struct AzureError {
  enum class Kind { kAuthentication, kResponse, kOther };
  Kind kind = Kind::kOther;
  int status = 0;    // Response: the HTTP status
  std::string code;  // Response: the service's error code ("SecretNotFound"), may be empty
  std::string message;
};

class KeyVaultClient {
 public:
  virtual ~KeyVaultClient() = default;
  // The value of the secret's version (empty: the latest); none when the answer has no value.
  virtual std::expected<std::optional<std::string>, AzureError> getSecret(
      std::string_view name, std::string_view version) = 0;
};

struct AzureOptions {
  awsconf::Getenv Env = awsconf::ProcessGetenv();
  httpclient::ClientOptions Http;  // base options (a test CA)
};

// The default connection: the identity chain from `options.Env` (failure: "Azure credential:
// ...") and a client for `vault_url`.
corvane::Result<std::shared_ptr<KeyVaultClient>> connectKeyVault(std::string_view vault_url,
                                                                 const AzureOptions& options);

}  // namespace rerudad::secrets
