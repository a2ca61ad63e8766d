#pragma once
// The STS role call both role providers make (AssumeRole, signed; AssumeRoleWithWebIdentity,
// unsigned): the session name they send, the query itself, and reading the credentials of its
// answer. Pure apart from the call; thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "awsconf/configuration.h"
#include "awsconf/credentials.h"

namespace rerudad::awsconf {

// The session name for a role call: `given`, else "rerudad-" and the wall clock in nanoseconds.
std::string RoleSessionName(const std::string& given, const corvane::Clock& clock);

// Calls an STS role operation and reads the credentials of its answer; failures begin with
// "failed to retrieve credentials, ".
corvane::Result<Credentials> roleCall(const Configuration& sts, std::string_view operation,
                                      std::vector<std::pair<std::string, std::string>> params,
                                      bool sign, const std::string& role_arn);

// Reads <Credentials> of an STS answer (AssumeRole or AssumeRoleWithWebIdentity); none when the
// answer carries no Credentials element.
std::optional<Credentials> ParseSTSCredentials(std::string_view xml);

}  // namespace rerudad::awsconf
