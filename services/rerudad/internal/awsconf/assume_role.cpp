/*
 * Turns the settings into the parameters of an AssumeRole call signed with the source credentials.
 * ExternalId is added just when one is configured, so it is not sent as an empty parameter.
 */
#include "awsconf/assume_role.h"

#include "awsconf/sts_role.h"

namespace rerudad::awsconf {

corvane::Result<Credentials> AssumeRoleCredentials::Retrieve() {
  std::vector<std::pair<std::string, std::string>> params = {
      {"RoleArn", settings_.RoleARN},
      {"RoleSessionName", RoleSessionName(settings_.SessionName, *sts_.Clock)},
      {"DurationSeconds", std::to_string(settings_.DurationSeconds)}};
  if (!settings_.ExternalID.empty()) params.emplace_back("ExternalId", settings_.ExternalID);
  return roleCall(sts_, "AssumeRole", std::move(params), /*sign=*/true, settings_.RoleARN);
}

}  // namespace rerudad::awsconf
