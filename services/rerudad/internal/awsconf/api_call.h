#pragma once
// One signed call of an AWS API over httpclient, in the two wire protocols the connector needs:
// the JSON protocol (POST "/", X-Amz-Target, application/x-amz-json-1.1) and the query protocol
// (POST "/", form body Action=...&Version=..., XML answer). A failure reads like the SDK's:
// "operation error <Service>: <Operation>, https response error StatusCode: 403, RequestID: ...,
// api error AccessDenied: ..." for an API error, "operation error <Service>: <Operation>, ..."
// with the cause for a credential, endpoint or transport failure. Thread-safe.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "awsconf/configuration.h"
#include "corvane/common/error.h"

namespace rerudad::awsconf {

struct ServiceSpec {
  std::string_view Name;         // in messages: "STS", "Secrets Manager"
  std::string_view EnvID;        // endpoint variable suffix: "STS", "SECRETS_MANAGER"
  std::string_view HostPrefix;   // "sts", "secretsmanager"
  std::string_view SigningName;  // "sts", "secretsmanager"
};

inline constexpr ServiceSpec kSTS{"STS", "STS", "sts", "sts"};
inline constexpr ServiceSpec kSecretsManager{"Secrets Manager", "SECRETS_MANAGER", "secretsmanager",
                                             "secretsmanager"};

// Answer bodies of AWS calls are read up to this many bytes; a longer answer is an error.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// `endpoint` overrides the resolved base address when not empty. `sign` false sends the call
// unsigned (AssumeRoleWithWebIdentity). The answer is the 2xx body.
corvane::Result<std::string> CallJSON(const Configuration& config, const ServiceSpec& service,
                                      std::string_view endpoint, std::string_view target,
                                      std::string_view operation, std::string_view body);
corvane::Result<std::string> CallQuery(
    const Configuration& config, const ServiceSpec& service, std::string_view endpoint,
    std::string_view operation, const std::vector<std::pair<std::string, std::string>>& params,
    bool sign = true);

}  // namespace rerudad::awsconf
