/*
 * Obtains short-lived role credentials from a single sign-on that the AWS CLI has already
 * performed. profileSSO first turns a profile into complete settings, or into nothing when the
 * profile does not use sign-on. Retrieve then finds the cached sign-in, checks its expiry and
 * trades its access token at the portal for keys. It does not renew a sign-in itself; where a new
 * one would help, the error names the command to run.
 */
#include "awsconf/sso_credentials.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "awsconf/aws_time.h"
#include "awsconf/json_text.h"
#include "corvane/common/atomic_file.h"
#include "corvane/common/encoding.h"

namespace rerudad::awsconf {
namespace {

// The digest only forms a file name. It has to stay SHA-1 in lower-case hex, 40 characters,
// because the CLI names its cache files that way.
std::string sha1Hex(std::string_view text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return corvane::encoding::hex_lower(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

// An empty optional means the profile has no sign-on settings, which differs from an error: that
// is for a profile that asks for sign-on but is incomplete.
corvane::Result<std::optional<SSOSettings>> profileSSO(const Profile& profile) {
  const std::string session = profile.Get("sso_session");
  const std::string start_url = profile.Get("sso_start_url");
  if (session.empty() && start_url.empty()) return std::optional<SSOSettings>();
  // The cache key is the session name if there is one, else the start URL, matching what the CLI
  // hashes for each kind of profile.
  SSOSettings s{profile.Name, session.empty() ? start_url : session, profile.Get("sso_region"),
                profile.Get("sso_account_id"), profile.Get("sso_role_name")};
  if (!session.empty()) {
    if (!profile.SSOSession) {
      return corvane::fail("profile " + profile.Name + " names sso_session " + session +
                           ", which the config file has no [sso-session " + session +
                           "] section for");
    }
    if (auto it = profile.SSOSession->find("sso_region"); it != profile.SSOSession->end()) {
      // The session's region replaces the profile's own; if the session has none, the profile's
      // value stays.
      s.Region = it->second;
    }
  }
  // Runs after the session has been applied, so a region given only there is enough. The first
  // empty setting in this order is the one named in the error.
  for (const auto& [value, key] :
       {std::pair{&s.Region, "sso_region"}, std::pair{&s.AccountID, "sso_account_id"},
        std::pair{&s.RoleName, "sso_role_name"}}) {
    if (value->empty()) {
      return corvane::fail("profile " + profile.Name + " uses single sign-on without " + key);
    }
  }
  return std::optional<SSOSettings>(std::move(s));
}

corvane::Result<Credentials> SSOCredentials::Retrieve() {
  const std::string prefix =
      "failed to retrieve credentials, single sign-on of profile " + settings_.Profile + ": ";
  const std::string again = "; run `aws sso login --profile " + settings_.Profile + "`";
  const std::string home = GetenvOr(base_.Env, "HOME");
  if (home.empty())
    return corvane::fail(prefix + "HOME is not set, so the sign-in cannot be found");
  const std::string path = home + "/.aws/sso/cache/" + sha1Hex(settings_.CacheKey) + ".json";
  auto text = corvane::files::read_file(path);
  if (!text) {
    if (text.error().missing) return corvane::fail(prefix + "not signed in" + again);
    return corvane::fail(prefix + text.error().message);
  }
  // Parsed without exceptions, so a damaged cache file cannot throw out of Retrieve.
  auto cache = nlohmann::json::parse(*text, nullptr, false);
  const std::string token = jsonText(cache, "accessToken");
  const auto expires = parseAWSTime(jsonText(cache, "expiresAt"));
  if (token.empty() || !expires) {
    return corvane::fail(prefix + path + " holds no usable sign-in" + again);
  }
  // Checked before any request is sent; a sign-in that expires exactly now already counts as
  // expired.
  if (*expires <= base_.Clock->wall_now())
    return corvane::fail(prefix + "the sign-in has expired" + again);

  // Works on a copy, because the portal lives in the sign-on region, which may differ from the
  // region the caller configured in base_.
  Configuration portal = base_;
  portal.Region = settings_.Region;
  auto endpoint = resolveEndpoint(portal, "SSO", "portal.sso");
  if (!endpoint) return corvane::fail(prefix + endpoint.error().message);
  // Account and role come from the config file, so both are escaped to keep characters such as '&'
  // from altering the query.
  httpclient::Request request{.method = "GET",
                              .url = *endpoint + "/federation/credentials?account_id=" +
                                     httpclient::QueryEscape(settings_.AccountID) +
                                     "&role_name=" + httpclient::QueryEscape(settings_.RoleName)};
  // The bearer token authorises this call, so the request is not signed with Sign.
  request.headers.emplace_back("x-amz-sso_bearer_token", token);
  httpclient::CurlTransport transport(base_.Http);
  auto answer = transport.send(request);
  if (!answer) return corvane::fail(prefix + answer.error().message);
  auto j = nlohmann::json::parse(answer->body, nullptr, false);
  // Handled ahead of other failures because a refused token is cured by signing in again, whereas
  // other statuses get the portal's own message without that advice.
  if (answer->status == 401 || answer->status == 403) {
    return corvane::fail(prefix + "the portal refused the sign-in (HTTP " +
                         std::to_string(answer->status) + ")" + again);
  }
  if (answer->status != 200) {
    std::string detail = "HTTP " + std::to_string(answer->status);
    if (!jsonText(j, "message").empty()) detail += ": " + jsonText(j, "message");
    return corvane::fail(prefix + "GetRoleCredentials for " + settings_.RoleName + " in account " +
                         settings_.AccountID + " failed, " + detail);
  }
  // Falls back to a null value when the answer lacks the object, and contains on null is simply
  // false.
  const auto role =
      j.is_object() && j.contains("roleCredentials") ? j["roleCredentials"] : nlohmann::json();
  Credentials c{jsonText(role, "accessKeyId"), jsonText(role, "secretAccessKey"),
                jsonText(role, "sessionToken"), std::nullopt};
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return corvane::fail(prefix + "the portal's answer holds no credentials");
  }
  // The expiry is in milliseconds since the epoch, so 1797882727000 means second 1797882727. If it
  // is absent or not an integer, Expires stays unset.
  if (role.contains("expiration") && role["expiration"].is_number_integer()) {
    c.Expires = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(role["expiration"].get<long long>()));
  }
  return c;
}

}  // namespace rerudad::awsconf
