/*
 * Runs AssumeRole in three steps, each returning early on failure: load the configuration, send
 * the query, read the XML. A load error gains a prefix, while CallQuery's error passes on as it
 * is.
 */
#include "awstokens/sts.h"

#include <fmt/format.h>

#include "awsconf/api_call.h"
#include "awsconf/web_identity.h"

namespace rerudad::awstokens {

corvane::Result<Credentials> STS::AssumeRole(std::string_view role_arn,
                                             std::string_view session_name) {
  auto config = Load();
  if (!config) return std::unexpected(config.error().with_context("aws configuration"));
  // This goes to CallQuery directly, not through roleCall, so Action and Version are listed here.
  auto xml = awsconf::CallQuery(*config, awsconf::kSTS, Endpoint, "AssumeRole",
                                {{"Action", "AssumeRole"},
                                 {"Version", "2011-06-15"},
                                 {"RoleArn", std::string(role_arn)},
                                 {"RoleSessionName", std::string(session_name)},
                                 {"DurationSeconds", std::to_string(kDurationSeconds)}});
  if (!xml) return std::unexpected(xml.error());
  auto creds = awsconf::ParseSTSCredentials(*xml);
  if (!creds) return corvane::fail(fmt::format("sts returned no credentials for {}", role_arn));
  Credentials out{creds->AccessKeyID, creds->SecretAccessKey, creds->SessionToken, {}};
  // An answer without an expiry leaves the epoch from the `{}` above.
  if (creds->Expires) out.Expiration = *creds->Expires;
  return out;
}

}  // namespace rerudad::awstokens
