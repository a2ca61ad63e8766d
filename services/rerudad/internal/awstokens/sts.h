#pragma once
// Short-lived AWS role credentials through the Security Token Service. `STS` calls AssumeRole
// with DurationSeconds 900 on a client made afresh from the shared configuration on every call;
// it keeps nothing. Thread-safe.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "awsconf/configuration.h"
#include "corvane/common/error.h"

namespace rerudad::awstokens {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::chrono::system_clock::time_point Expiration{};  // the zero time when none was given
};

class Issuer {
 public:
  virtual ~Issuer() = default;
  // Credentials for `role_arn` under `session_name`, or an error.
  virtual corvane::Result<Credentials> AssumeRole(std::string_view role_arn,
                                                  std::string_view session_name) = 0;
};

inline constexpr int kDurationSeconds = 900;

class STS final : public Issuer {
 public:
  using LoadFn = std::function<corvane::Result<awsconf::Configuration>()>;

  explicit STS(LoadFn load, std::string endpoint = {})
      : Load(std::move(load)), Endpoint(std::move(endpoint)) {}

  LoadFn Load;           // `Config` of the shared Loader
  std::string Endpoint;  // empty: the standard (or environment-configured) STS endpoint

  // Errors: "aws configuration: <load error>"; the STS call's own SDK-style error (the control
  // API puts "sts: " in front); "sts returned no credentials for <role_arn>".
  corvane::Result<Credentials> AssumeRole(std::string_view role_arn,
                                          std::string_view session_name) override;
};

}  // namespace rerudad::awstokens
