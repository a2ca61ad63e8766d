#pragma once
// AWS Secrets Manager as a secret source: GetSecretValue of the requested name (unchanged, the
// current version) through a client made from the shared AWS configuration on every call.
// Thread-safe; keeps nothing.

#include <functional>
#include <string>

#include "awsconf/configuration.h"
#include "secrets/source.h"

namespace rerudad::secrets {

class AWS final : public Source {
 public:
  using LoadFn = std::function<corvane::Result<awsconf::Configuration>()>;
  explicit AWS(LoadFn load, std::string endpoint = {})
      : Load(std::move(load)), Endpoint(std::move(endpoint)) {}

  LoadFn Load;           // `Config` of the shared awsconf::Loader
  std::string Endpoint;  // empty: the standard (or environment-configured) endpoint

  // Errors: "aws configuration: <load error>"; the call's SDK-style error as is;
  // "secret <name> has no string value" for a binary secret.
  corvane::Result<std::string> Get(std::string_view name) override;
  std::string Kind() const override { return "aws-secrets-manager"; }
};

}  // namespace rerudad::secrets
