#pragma once
// Container credentials (ECS task roles, EKS pod identity): GET of
// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI on the fixed task-metadata host, or of
// AWS_CONTAINER_CREDENTIALS_FULL_URI, with AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE (read on
// every fetch) or AWS_CONTAINER_AUTHORIZATION_TOKEN as the Authorization header. A plain-http
// full URI must name a loopback or the container agent's own address, so a stray variable
// cannot send the token elsewhere. Thread-safe.

#include <string>

#include "awsconf/credentials.h"
#include "awsconf/env.h"
#include "corvane/common/error.h"
#include "httpclient/http_client.h"

namespace rerudad::awsconf {

// The address to ask, from the two URI variables; none configured gives an empty text.
corvane::Result<std::string> containerCredentialsURL(const Getenv& env);

class ContainerCredentials final : public CredentialsProvider {
 public:
  ContainerCredentials(std::string url, Getenv env, httpclient::ClientOptions http)
      : url_(std::move(url)), env_(std::move(env)), http_(std::move(http)) {}
  corvane::Result<Credentials> Retrieve() override;

 private:
  std::string url_;
  Getenv env_;
  httpclient::ClientOptions http_;
};

}  // namespace rerudad::awsconf
