#include "awsconf/loader.h"

#include "awsconf/container_credentials.h"
#include "awsconf/imds.h"
#include "awsconf/shared_files.h"
#include "awsconf/web_identity.h"

namespace rerudad::awsconf {
namespace {

constexpr std::chrono::milliseconds kIMDSCredentialsLimit{5000};

std::string first_set(const Getenv& env, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (std::string v = GetenvOr(env, n); !v.empty()) return v;
  }
  return {};
}

// The credential source, chosen once by what is configured (as the SDKs do): the first that is
// configured is used, and its failures are reported rather than skipped.
corvane::Result<std::shared_ptr<CredentialsProvider>> choose_credentials(
    const LoaderOptions& options, const Profile& profile, const Configuration& base) {
  const Getenv& env = options.Env;
  const std::string key = first_set(env, {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY"});
  const std::string secret = first_set(env, {"AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY"});
  if (!key.empty() && !secret.empty()) {
    return std::make_shared<StaticCredentials>(
        Credentials{key, secret, GetenvOr(env, "AWS_SESSION_TOKEN"), std::nullopt});
  }
  const std::string pkey = profile.Get("aws_access_key_id");
  const std::string psecret = profile.Get("aws_secret_access_key");
  if (!pkey.empty() || !psecret.empty()) {
    if (pkey.empty() || psecret.empty()) {
      return corvane::fail("partial credentials found for profile " + profile.Name);
    }
    return std::make_shared<StaticCredentials>(
        Credentials{pkey, psecret, profile.Get("aws_session_token"), std::nullopt});
  }
  if (std::string file = GetenvOr(env, "AWS_WEB_IDENTITY_TOKEN_FILE"); !file.empty()) {
    const std::string role = GetenvOr(env, "AWS_ROLE_ARN");
    if (role.empty())
      return corvane::fail("AWS_WEB_IDENTITY_TOKEN_FILE is set without AWS_ROLE_ARN");
    return std::make_shared<WebIdentityCredentials>(base, file, role,
                                                    GetenvOr(env, "AWS_ROLE_SESSION_NAME"));
  }
  if (std::string file = profile.Get("web_identity_token_file"); !file.empty()) {
    if (profile.Get("role_arn").empty()) {
      return corvane::fail("profile " + profile.Name +
                           " has web_identity_token_file without role_arn");
    }
    return std::make_shared<WebIdentityCredentials>(base, file, profile.Get("role_arn"),
                                                    profile.Get("role_session_name"));
  }
  for (const char* unsupported :
       {"role_arn", "credential_process", "sso_session", "sso_start_url"}) {
    if (!profile.Get(unsupported).empty()) {
      return corvane::fail("profile " + profile.Name + " uses " + unsupported +
                           ", which this connector does not support; use keys, web identity, "
                           "or an instance or container role");
    }
  }
  auto container = ContainerCredentialsURL(env);
  if (!container) return std::unexpected(container.error());
  if (!container->empty()) {
    return std::make_shared<ContainerCredentials>(*container, env, options.Http);
  }
  IMDSClient imds(env, options.Http, kIMDSCredentialsLimit);
  if (imds.Disabled()) {
    return corvane::fail(
        "no AWS credentials found (environment, shared files, web identity, "
        "container) and the EC2 instance metadata service is disabled");
  }
  return std::make_shared<IMDSCredentials>(std::move(imds));
}

}  // namespace

corvane::Result<std::string> IMDSRegionQuery(const Configuration& config,
                                             std::chrono::milliseconds limit) {
  IMDSClient imds(config.Env, config.Http, limit);
  auto region = imds.Get("meta-data/placement/region");
  if (!region) return region;
  while (!region->empty() && (region->back() == '\n' || region->back() == ' ')) region->pop_back();
  if (region->empty()) return corvane::fail("EC2 instance metadata gave an empty region");
  return region;
}

corvane::Result<Configuration> LoadDefaultConfig(const LoaderOptions& options,
                                                 std::string_view profile_name,
                                                 std::string_view region) {
  std::string name(profile_name);
  if (name.empty()) name = GetenvOr(options.Env, "AWS_PROFILE");
  auto profile = ReadProfile(options.Env, name);
  if (!profile) return std::unexpected(profile.error());

  Configuration config;
  config.Env = options.Env;
  config.Http = options.Http;
  config.Clock = options.Clock;
  config.ProfileEndpointURL = profile->Get("endpoint_url");
  config.Region = std::string(region);
  if (config.Region.empty()) {
    config.Region = first_set(options.Env, {"AWS_REGION", "AWS_DEFAULT_REGION"});
  }
  if (config.Region.empty()) config.Region = profile->Get("region");

  auto provider = choose_credentials(options, *profile, config);
  if (!provider) return std::unexpected(provider.error());
  config.Credentials = std::make_shared<CachedCredentials>(*provider, *options.Clock);
  return config;
}

corvane::Result<Configuration> Loader::Config() {
  std::lock_guard lock(mu_);
  if (loaded_) return *loaded_;
  auto config = LoadDefaultConfig(options_, Profile, Region);
  if (!config) return config;
  if (config->Region.empty()) {
    const RegionLookup& lookup = IMDSRegion ? IMDSRegion : RegionLookup(IMDSRegionQuery);
    // A failed lookup leaves the region empty; calls that need one then say so.
    if (auto region = lookup(*config, kIMDSRegionLimit); region && !region->empty()) {
      config->Region = *region;
    }
  }
  loaded_ = *config;
  return config;
}

}  // namespace rerudad::awsconf
