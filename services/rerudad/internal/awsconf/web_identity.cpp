/*
 * Trades the content of the token file, passed on as read, for role credentials through roleCall;
 * an unreadable file ends the fetch before any request, with the same leading text as roleCall's
 * own failures.
 */
#include "awsconf/web_identity.h"

#include "awsconf/sts_role.h"
#include "corvane/common/atomic_file.h"

namespace rerudad::awsconf {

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
