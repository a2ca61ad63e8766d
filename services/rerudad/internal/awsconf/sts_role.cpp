/*
 * Turns one STS query into credentials. roleCall sends the caller's parameters through CallQuery
 * and hands the XML to ParseSTSCredentials, which turns absent fields into empty strings; roleCall
 * then refuses a result with no access key.
 */
#include "awsconf/sts_role.h"

#include "awsconf/api_call.h"
#include "awsconf/aws_time.h"
#include "awsconf/xml_text.h"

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
  // Callers pass only what is specific to the operation; Action and Version go in front here, so
  // they must not be in `params` already.
  params.insert(params.begin(), {{"Action", std::string(operation)}, {"Version", "2011-06-15"}});
  auto xml = CallQuery(sts, kSTS, "", operation, params, sign);
  if (!xml) return corvane::fail("failed to retrieve credentials, " + xml.error().message);
  auto creds = ParseSTSCredentials(*xml);
  // A missing Credentials element and an empty or missing AccessKeyId end in the same error.
  if (!creds || creds->AccessKeyID.empty()) {
    return corvane::fail("failed to retrieve credentials, STS answered no credentials for " +
                         role_arn);
  }
  return *creds;
}

std::optional<Credentials> ParseSTSCredentials(std::string_view xml) {
  auto block = xmlElement(xml, "Credentials");
  if (!block) return std::nullopt;
  Credentials c;
  c.AccessKeyID = xmlText(*block, "AccessKeyId").value_or("");
  c.SecretAccessKey = xmlText(*block, "SecretAccessKey").value_or("");
  c.SessionToken = xmlText(*block, "SessionToken").value_or("");
  // Without an Expiration element Expires keeps its default.
  if (auto t = xmlText(*block, "Expiration")) c.Expires = parseAWSTime(*t);
  return c;
}

}  // namespace rerudad::awsconf
