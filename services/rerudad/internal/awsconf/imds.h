#pragma once
// The EC2 instance metadata service, version 2: a session token from PUT /latest/api/token,
// then GETs carrying it. The endpoint is AWS_EC2_METADATA_SERVICE_ENDPOINT, else the IPv4 (or,
// with AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE=IPv6, the IPv6) link-local address;
// AWS_EC2_METADATA_DISABLED=true turns it off. Thread-safe.

#include <chrono>
#include <string>
#include <string_view>

#include "awsconf/credentials.h"
#include "awsconf/env.h"
#include "corvane/common/error.h"
#include "httpclient/http_client.h"

namespace rerudad::awsconf {

class IMDSClient {
 public:
  IMDSClient(const Getenv& env, httpclient::ClientOptions http, std::chrono::milliseconds limit);

  bool disabled() const { return disabled_; }
  const std::string& Endpoint() const { return endpoint_; }

  // The body of GET /latest/<path> ("meta-data/placement/region"); the token request and the
  // GET together take at most the limit.
  corvane::Result<std::string> Get(std::string_view path) const;

 private:
  std::string endpoint_;
  bool disabled_ = false;
  httpclient::ClientOptions http_;
};

// Instance-role credentials from iam/security-credentials/.
class IMDSCredentials final : public CredentialsProvider {
 public:
  explicit IMDSCredentials(IMDSClient client) : client_(std::move(client)) {}
  corvane::Result<Credentials> Retrieve() override;

 private:
  IMDSClient client_;
};

}  // namespace rerudad::awsconf
