#pragma once
// Azure identity for the Key Vault client, the usual default chain as far as this connector
// needs it: client-secret credentials from AZURE_TENANT_ID / AZURE_CLIENT_ID /
// AZURE_CLIENT_SECRET (token endpoint under AZURE_AUTHORITY_HOST), else a managed identity (App
// Service's IDENTITY_ENDPOINT + IDENTITY_HEADER, else the instance metadata endpoint,
// overridable by AZURE_POD_IDENTITY_AUTHORITY_HOST; AZURE_CLIENT_ID picks a user-assigned
// identity). Tokens are kept until 5 minutes before they expire. Every token failure begins
// with "DefaultAzureCredential". Thread-safe.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "awsconf/env.h"
#include "corvane/common/clock.h"
#include "corvane/common/error.h"
#include "httpclient/http_client.h"

namespace rerudad::secrets {

class AzureTokenSource {
 public:
  virtual ~AzureTokenSource() = default;
  // A bearer token for `scope` ("https://vault.azure.net/.default").
  virtual corvane::Result<std::string> Token(std::string_view scope) = 0;
};

// Fails only on settings that can never work (a bad tenant id or authority host).
corvane::Result<std::shared_ptr<AzureTokenSource>> DefaultAzureCredential(
    const awsconf::Getenv& env, const httpclient::ClientOptions& http,
    const corvane::Clock& clock = corvane::system_clock());

}  // namespace rerudad::secrets
