#pragma once
// The loaded AWS configuration that Secrets Manager and STS clients are made from: region,
// credentials (refreshing themselves), endpoint overrides from the environment, HTTP options and
// the clock. Copyable; the credential provider is shared and thread-safe.

#include <memory>
#include <string>
#include <string_view>

#include "awsconf/credentials.h"
#include "awsconf/env.h"
#include "corvane/common/clock.h"
#include "httpclient/http_client.h"

namespace rerudad::awsconf {

struct Configuration {
  std::string Region;  // may be empty: calls then fail with the SDK-style region error
  std::shared_ptr<CredentialsProvider> Credentials;
  Getenv Env;                      // for endpoint overrides
  httpclient::ClientOptions Http;  // base options (a test CA); callers set their own limits
  const corvane::Clock* Clock = &corvane::system_clock();
  std::string ProfileEndpointURL;  // endpoint_url of the shared-config profile, if any
};

// The base address for a service, by the providers' conventions, first found wins:
// AWS_ENDPOINT_URL_<ENV_ID> (e.g. AWS_ENDPOINT_URL_SECRETS_MANAGER), AWS_ENDPOINT_URL, the
// profile's endpoint_url, then "https://<prefix>.<region>.amazonaws.com". Without a region and
// without an override: "failed to resolve service endpoint, an AWS region is required, but was
// not found". The answer has no trailing "/".
corvane::Result<std::string> resolveEndpoint(const Configuration& config, std::string_view env_id,
                                             std::string_view host_prefix);

}  // namespace rerudad::awsconf
