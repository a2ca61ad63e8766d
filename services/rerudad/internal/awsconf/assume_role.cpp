#include "awsconf/assume_role.h"

#include "awsconf/api_call.h"
#include "awsconf/web_identity.h"

namespace rerudad::awsconf {

std::string RoleSessionName(const std::string& given, const corvane::Clock& clock) {
  if (!given.empty()) return given;
  return "rerudad-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         clock.wall_now().time_since_epoch())
                                         .count());
}

corvane::Result<Credentials> roleCall(const Configuration& sts, std::string_view operation,
                                      std::vector<std::pair<std::string, std::string>> params,
                                      bool sign, const std::string& role_arn) {
  params.insert(params.begin(), {{"Action", std::string(operation)}, {"Version", "2011-06-15"}});
  auto xml = CallQuery(sts, kSTS, "", operation, params, sign);
  if (!xml) return corvane::fail("failed to retrieve credentials, " + xml.error().message);
  auto creds = ParseSTSCredentials(*xml);
  if (!creds || creds->AccessKeyID.empty()) {
    return corvane::fail("failed to retrieve credentials, STS answered no credentials for " +
                         role_arn);
  }
  return *creds;
}

corvane::Result<Credentials> AssumeRoleCredentials::Retrieve() {
  std::vector<std::pair<std::string, std::string>> params = {
      {"RoleArn", settings_.RoleARN},
      {"RoleSessionName", RoleSessionName(settings_.SessionName, *sts_.Clock)},
      {"DurationSeconds", std::to_string(settings_.DurationSeconds)}};
  if (!settings_.ExternalID.empty()) params.emplace_back("ExternalId", settings_.ExternalID);
  return roleCall(sts_, "AssumeRole", std::move(params), /*sign=*/true, settings_.RoleARN);
}

}  // namespace rerudad::awsconf
