/*
 * Builds a Configuration and decides which provider supplies its credentials. loadDefaultConfig
 * reads the profile, fills in region and endpoint, then hands that base to chooseCredentials,
 * whose helpers test the possible sources in order. They share a convention: an error stops the
 * search, a null provider means "not configured" and lets it go on, and a non-null one ends it.
 * Roles recurse from roleCredentials through roleSource to roleOrKeys, wrapping one provider in
 * another. Loader::Config runs this under a lock, looks up a region that is still missing, and
 * keeps the first success.
 */
#include "awsconf/loader.h"

#include <charconv>

#include "awsconf/assume_role.h"
#include "awsconf/container_credentials.h"
#include "awsconf/imds.h"
#include "awsconf/process_credentials.h"
#include "awsconf/shared_files.h"
#include "awsconf/sso_credentials.h"
#include "awsconf/web_identity.h"

namespace rerudad::awsconf {
namespace {

constexpr std::chrono::milliseconds kIMDSCredentialsLimit{5000};

// Empty values are passed over, so with AWS_REGION set to "" the search goes on to
// AWS_DEFAULT_REGION.
std::string firstSet(const Getenv& env, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (std::string v = GetenvOr(env, n); !v.empty()) return v;
  }
  return {};
}

using ProviderResult = corvane::Result<std::shared_ptr<CredentialsProvider>>;

// Nested source_profile chains deeper than this are refused, which also ends a loop.
constexpr int kMaxRoleChain = 5;

// Key and secret are looked up separately, each under its own two names. Half a pair counts as
// none here and the search moves on, whereas half a pair in a profile is an error.
std::shared_ptr<CredentialsProvider> environmentKeys(const Getenv& env) {
  const std::string key = firstSet(env, {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY"});
  const std::string secret = firstSet(env, {"AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY"});
  if (key.empty() || secret.empty()) return nullptr;
  return std::make_shared<StaticCredentials>(
      Credentials{key, secret, GetenvOr(env, "AWS_SESSION_TOKEN"), std::nullopt});
}

// The profile's own keys; none when it has none, an error when it has half of them.
ProviderResult profileKeys(const Profile& profile) {
  const std::string key = profile.Get("aws_access_key_id");
  const std::string secret = profile.Get("aws_secret_access_key");
  if (key.empty() && secret.empty()) return std::shared_ptr<CredentialsProvider>();
  if (key.empty() || secret.empty()) {
    return corvane::fail("partial credentials found for profile " + profile.Name);
  }
  return std::make_shared<StaticCredentials>(
      Credentials{key, secret, profile.Get("aws_session_token"), std::nullopt});
}

ProviderResult profileWebIdentity(const Profile& profile, const Configuration& base) {
  const std::string file = profile.Get("web_identity_token_file");
  if (file.empty()) return std::shared_ptr<CredentialsProvider>();
  if (profile.Get("role_arn").empty()) {
    return corvane::fail("profile " + profile.Name +
                         " has web_identity_token_file without role_arn");
  }
  return std::make_shared<WebIdentityCredentials>(base, file, profile.Get("role_arn"),
                                                  profile.Get("role_session_name"));
}

// Never null: the answer is a provider or an error. No request is made here, so a host without a
// metadata service shows up as a failure of the first Retrieve.
ProviderResult containerOrInstanceRole(const LoaderOptions& options) {
  auto container = containerCredentialsURL(options.Env);
  if (!container) return std::unexpected(container.error());
  if (!container->empty()) {
    return std::make_shared<ContainerCredentials>(*container, options.Env, options.Http);
  }
  IMDSClient imds(options.Env, options.Http, kIMDSCredentialsLimit);
  if (imds.disabled()) {
    return corvane::fail(
        "no AWS credentials found (environment, shared files, web identity, "
        "container) and the EC2 instance metadata service is disabled");
  }
  return std::make_shared<IMDSCredentials>(std::move(imds));
}

ProviderResult roleCredentials(const LoaderOptions& options, const Profile& profile,
                               const Configuration& base, int depth);

// A profile's assumed role, else its own keys; none when it has neither. The role comes first:
// a profile with keys and a role that is its own source means the role.
ProviderResult roleOrKeys(const LoaderOptions& options, const Profile& profile,
                          const Configuration& base, int depth) {
  // A role_arn beside web_identity_token_file belongs to profileWebIdentity, so it is not treated
  // as an AssumeRole here; such a profile's own keys, if it has them, still come first.
  if (!profile.Get("role_arn").empty() && profile.Get("web_identity_token_file").empty()) {
    return roleCredentials(options, profile, base, depth);
  }
  return profileKeys(profile);
}

// The profile's other sources: web identity, credential_process, single sign-on; none when it
// names none.
ProviderResult otherProfileSource(const Profile& profile, const Configuration& base) {
  if (auto web = profileWebIdentity(profile, base); !web || *web) return web;
  if (std::string command = profile.Get("credential_process"); !command.empty()) {
    return std::make_shared<ProcessCredentials>(command);
  }
  auto sso = profileSSO(profile);
  if (!sso) return std::unexpected(sso.error());
  if (*sso) return std::make_shared<SSOCredentials>(base, std::move(**sso));
  return std::shared_ptr<CredentialsProvider>();
}

// The credentials that sign a profile's AssumeRole: its source_profile's or its
// credential_source.
ProviderResult roleSource(const LoaderOptions& options, const Profile& profile,
                          const Configuration& base, int depth) {
  const std::string source_profile = profile.Get("source_profile");
  const std::string credential_source = profile.Get("credential_source");
  if (!source_profile.empty() && !credential_source.empty()) {
    return corvane::fail("profile " + profile.Name +
                         " sets both source_profile and credential_source");
  }
  if (!credential_source.empty()) {
    if (credential_source == "Environment") {
      if (auto keys = environmentKeys(options.Env)) return keys;
      return corvane::fail("profile " + profile.Name +
                           " takes its credentials from the environment, which has none");
    }
    if (credential_source == "EcsContainer" || credential_source == "Ec2InstanceMetadata") {
      return containerOrInstanceRole(options);
    }
    return corvane::fail("profile " + profile.Name + " has an unknown credential_source \"" +
                         credential_source + "\"");
  }
  if (source_profile.empty()) {
    return corvane::fail("profile " + profile.Name +
                         " has role_arn without source_profile or credential_source");
  }
  // Tested before the chain is followed; otherwise the profile would be read as its own source
  // again and again until the depth limit.
  if (source_profile == profile.Name) {
    // A profile that is its own source signs with its own keys.
    auto keys = profileKeys(profile);
    if (keys && !*keys) return corvane::fail("profile " + profile.Name + " has no keys of its own");
    return keys;
  }
  // Depth is 0 for the chosen profile and grows by one per hop, so five source profiles can be
  // read and a sixth is refused. Two profiles that name each other end here too.
  if (depth >= kMaxRoleChain) {
    return corvane::fail("profile " + profile.Name + ": the source_profile chain is longer than " +
                         std::to_string(kMaxRoleChain));
  }
  auto source = readProfile(options.Env, source_profile);
  if (!source) return std::unexpected(source.error());
  // The source may itself assume a role, which nests another provider; if it has neither role nor
  // keys, its web identity, process or single sign-on settings are tried.
  if (auto found = roleOrKeys(options, *source, base, depth + 1); !found || *found) return found;
  if (auto found = otherProfileSource(*source, base); !found || *found) return found;
  return corvane::fail("source profile " + source_profile + " of profile " + profile.Name +
                       " has no credentials");
}

ProviderResult roleCredentials(const LoaderOptions& options, const Profile& profile,
                               const Configuration& base, int depth) {
  if (!profile.Get("mfa_serial").empty()) {
    return corvane::fail("profile " + profile.Name +
                         " asks for an MFA code, which a service cannot type; use a role "
                         "without mfa_serial");
  }
  AssumeRoleSettings settings{profile.Get("role_arn"), profile.Get("role_session_name"),
                              profile.Get("external_id")};
  if (std::string d = profile.Get("duration_seconds"); !d.empty()) {
    int seconds = 0;
    // from_chars stops at the first character it cannot use, so "3600s" leaves `end` short of the
    // text's end and is refused; "600" is refused for falling below 900.
    auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), seconds);
    if (ec != std::errc() || end != d.data() + d.size() || seconds < 900 || seconds > 43200) {
      return corvane::fail("profile " + profile.Name + ": duration_seconds must be 900 to 43200");
    }
    settings.DurationSeconds = seconds;
  }
  auto source = roleSource(options, profile, base, depth);
  if (!source) return source;
  // A copy, so that the source's credentials sign this role's calls while base stays without
  // credentials.
  Configuration sts = base;
  // The source gets its own cache, so refreshing the role reuses the source's set while that is
  // still good. The cache keeps a reference to the clock, so *options.Clock has to outlive the
  // provider.
  sts.Credentials = std::make_shared<CachedCredentials>(*source, *options.Clock);
  return std::make_shared<AssumeRoleCredentials>(std::move(sts), std::move(settings));
}

// The credential source, chosen once by what is configured (as the SDKs do): the first that is
// configured is used, and its failures are reported rather than skipped.
ProviderResult chooseCredentials(const LoaderOptions& options, const Profile& profile,
                                 const Configuration& base) {
  const Getenv& env = options.Env;
  if (auto keys = environmentKeys(env)) return keys;
  if (auto found = roleOrKeys(options, profile, base, 0); !found || *found) return found;
  // Web identity from the environment sits between the profile's role or keys and its remaining
  // sources: it overrides a credential_process, but not an aws_access_key_id pair in the profile.
  if (std::string file = GetenvOr(env, "AWS_WEB_IDENTITY_TOKEN_FILE"); !file.empty()) {
    const std::string role = GetenvOr(env, "AWS_ROLE_ARN");
    if (role.empty())
      return corvane::fail("AWS_WEB_IDENTITY_TOKEN_FILE is set without AWS_ROLE_ARN");
    return std::make_shared<WebIdentityCredentials>(base, file, role,
                                                    GetenvOr(env, "AWS_ROLE_SESSION_NAME"));
  }
  if (auto found = otherProfileSource(profile, base); !found || *found) return found;
  return containerOrInstanceRole(options);
}

}  // namespace

// Fails at once when the metadata service is disabled, because Get tests that first. Trailing line
// breaks and spaces are trimmed and an empty remainder is an error, so a success holds a non-empty
// region.
corvane::Result<std::string> imdsRegionQuery(const Configuration& config,
                                             std::chrono::milliseconds limit) {
  IMDSClient imds(config.Env, config.Http, limit);
  auto region = imds.Get("meta-data/placement/region");
  if (!region) return region;
  while (!region->empty() && (region->back() == '\n' || region->back() == ' ')) region->pop_back();
  if (region->empty()) return corvane::fail("EC2 instance metadata gave an empty region");
  return region;
}

corvane::Result<Configuration> loadDefaultConfig(const LoaderOptions& options,
                                                 std::string_view profile_name,
                                                 std::string_view region) {
  std::string name(profile_name);
  if (name.empty()) name = GetenvOr(options.Env, "AWS_PROFILE");
  // The name is still empty when neither the argument nor AWS_PROFILE gives one. The profile is
  // read before a source is chosen, so a failure here ends the load even when environment keys are
  // set.
  auto profile = readProfile(options.Env, name);
  if (!profile) return std::unexpected(profile.error());

  Configuration config;
  config.Env = options.Env;
  config.Http = options.Http;
  config.Clock = options.Clock;
  config.ProfileEndpointURL = profile->Get("endpoint_url");
  config.Region = std::string(region);
  if (config.Region.empty()) {
    config.Region = firstSet(options.Env, {"AWS_REGION", "AWS_DEFAULT_REGION"});
  }
  if (config.Region.empty()) config.Region = profile->Get("region");

  // Comes after region and endpoint are filled in, since the providers made here are given config
  // as it stands now.
  auto provider = chooseCredentials(options, *profile, config);
  if (!provider) return std::unexpected(provider.error());
  config.Credentials = std::make_shared<CachedCredentials>(*provider, *options.Clock);
  return config;
}

// The lock is held through the whole load, so concurrent first callers wait for one result. A
// failure is not stored and the next call tries again; after a success, later changes to Profile
// or Region have no effect.
corvane::Result<Configuration> Loader::Config() {
  std::lock_guard lock(mu_);
  if (loaded_) return *loaded_;
  auto config = loadDefaultConfig(options_, Profile, Region);
  if (!config) return config;
  if (config->Region.empty()) {
    // IMDSRegion, when set, stands in for the real metadata query.
    const RegionLookup& lookup = IMDSRegion ? IMDSRegion : RegionLookup(imdsRegionQuery);
    // A failed lookup leaves the region empty; calls that need one then say so.
    if (auto region = lookup(*config, kIMDSRegionLimit); region && !region->empty()) {
      config->Region = *region;
    }
  }
  loaded_ = *config;
  return config;
}

}  // namespace rerudad::awsconf
