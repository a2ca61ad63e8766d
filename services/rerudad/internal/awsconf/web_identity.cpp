#include "awsconf/web_identity.h"

#include "awsconf/assume_role.h"
#include "awsconf/aws_time.h"
#include "awsconf/xml_text.h"
#include "corvane/common/atomic_file.h"

namespace rerudad::awsconf {

std::optional<Credentials> ParseSTSCredentials(std::string_view xml) {
  auto block = xmlElement(xml, "Credentials");
  if (!block) return std::nullopt;
  Credentials c;
  c.AccessKeyID = xmlText(*block, "AccessKeyId").value_or("");
  c.SecretAccessKey = xmlText(*block, "SecretAccessKey").value_or("");
  c.SessionToken = xmlText(*block, "SessionToken").value_or("");
  if (auto t = xmlText(*block, "Expiration")) c.Expires = parseAWSTime(*t);
  return c;
}

corvane::Result<Credentials> WebIdentityCredentials::Retrieve() {
  auto token = corvane::files::read_file(token_file_);
  if (!token) {
    return corvane::fail("failed to retrieve credentials, web identity token file: " +
                         token.error().message);
  }
  return roleCall(sts_, "AssumeRoleWithWebIdentity",
                  {{"RoleArn", role_arn_},
                   {"RoleSessionName", RoleSessionName(session_name_, *sts_.Clock)},
                   {"WebIdentityToken", *token}},
                  /*sign=*/false, role_arn_);
}

}  // namespace rerudad::awsconf
