#include "awsconf/web_identity.h"

#include "awsconf/api_call.h"
#include "awsconf/aws_time.h"
#include "awsconf/xml_text.h"
#include "corvane/common/atomic_file.h"

namespace rerudad::awsconf {

std::optional<Credentials> ParseSTSCredentials(std::string_view xml) {
  auto block = XmlElement(xml, "Credentials");
  if (!block) return std::nullopt;
  Credentials c;
  c.AccessKeyID = XmlText(*block, "AccessKeyId").value_or("");
  c.SecretAccessKey = XmlText(*block, "SecretAccessKey").value_or("");
  c.SessionToken = XmlText(*block, "SessionToken").value_or("");
  if (auto t = XmlText(*block, "Expiration")) c.Expires = ParseAWSTime(*t);
  return c;
}

corvane::Result<Credentials> WebIdentityCredentials::Retrieve() {
  auto token = corvane::files::read_file(token_file_);
  if (!token) {
    return corvane::fail("failed to retrieve credentials, web identity token file: " +
                         token.error().message);
  }
  std::string session = session_name_;
  if (session.empty()) {
    session = "rerudad-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              sts_.Clock->wall_now().time_since_epoch())
                                              .count());
  }
  auto xml = CallQuery(sts_, kSTS, "", "AssumeRoleWithWebIdentity",
                       {{"Action", "AssumeRoleWithWebIdentity"},
                        {"Version", "2011-06-15"},
                        {"RoleArn", role_arn_},
                        {"RoleSessionName", session},
                        {"WebIdentityToken", *token}},
                       /*sign=*/false);
  if (!xml) return corvane::fail("failed to retrieve credentials, " + xml.error().message);
  auto creds = ParseSTSCredentials(*xml);
  if (!creds || creds->AccessKeyID.empty()) {
    return corvane::fail("failed to retrieve credentials, STS answered no credentials for " +
                         role_arn_);
  }
  return *creds;
}

}  // namespace rerudad::awsconf
