#pragma once
// Azure identity for the Key Vault client, the usual default chain as far as this connector
// needs it, first match wins:
//  1. client-secret credentials from AZURE_TENANT_ID / AZURE_CLIENT_ID / AZURE_CLIENT_SECRET;
//  2. workload identity from AZURE_TENANT_ID / AZURE_CLIENT_ID / AZURE_FEDERATED_TOKEN_FILE: the
//     file's contents (trimmed) are the client assertion, and the file is read again for every
//     token since the platform rotates it;
//  3. a managed identity (App Service's IDENTITY_ENDPOINT + IDENTITY_HEADER, else the instance
//     metadata endpoint, overridable by AZURE_POD_IDENTITY_AUTHORITY_HOST; AZURE_CLIENT_ID picks
//     a user-assigned identity).
// 1 and 2 ask {AZURE_AUTHORITY_HOST}/{tenant}/oauth2/v2.0/token. Tokens are kept until 5 minutes
// before they expire. Every token failure begins with "DefaultAzureCredential"; the client
// secret and the assertion are never put in one. Thread-safe.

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

// Fails only on settings that can never work (a bad tenant id or authority host); a missing
// token file is found when a token is asked for.
corvane::Result<std::shared_ptr<AzureTokenSource>> defaultAzureCredential(
    const awsconf::Getenv& env, const httpclient::ClientOptions& http,
    const corvane::Clock& clock = corvane::system_clock());

}  // namespace rerudad::secrets
