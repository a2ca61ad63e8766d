/*
 * Checks what `Loader` makes of environment variables, profile files, an injected region lookup
 * and a metadata service, then checks the INI parser and the endpoint resolver on their own. The
 * tests pass the environment in as a map through `MapGetenv`, so results do not depend on the
 * variables of the machine running them. A test sets `Profile`, `Region` or `IMDSRegion` before
 * its first `Config` call, because a successful result is cached from then on. Where the metadata
 * service itself is under test, a `FakeHttps` server plays it and its recorded requests show what
 * was asked and in what order.
 */
#include "awsconf/loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "awsconf/shared_files.h"
#include "corvane/testing/temp_dir.h"
#include "fake_https.h"

namespace rerudad::awsconf {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;

using corvane::testing::TempDir;

// A Loader whose environment is only `vars`, with instance metadata switched off unless the
// test points it somewhere.
Loader makeLoader(Vars vars) {
  // `try_emplace` leaves a value that the test has already put in `vars` alone, so these two are
  // defaults and not overrides. Without the first, a test that gives no region would go on to
  // query the metadata service and could wait out its limit.
  vars.try_emplace("AWS_EC2_METADATA_DISABLED", "true");
  // A home directory that does not exist keeps the `~/.aws` files of whoever runs the tests out of
  // the result.
  vars.try_emplace("HOME", "/nonexistent-home");
  // `Loader` can be neither copied nor moved, as its copy operations are deleted and no move is
  // declared. Returning the temporary builds it directly in the caller's variable; returning a
  // named local would not compile.
  return Loader(LoaderOptions{.Env = MapGetenv(std::move(vars))});
}

TEST(Loader, EnvironmentKeysAndRegion) {
  struct Case {
    Vars vars;
    std::string region;
  };
  // The first case sets both region variables to different values, so the expected eu-west-1
  // proves that AWS_REGION takes precedence. The second drops it and must fall through to
  // AWS_DEFAULT_REGION.
  const std::vector<Case> cases = {
      {{{"AWS_ACCESS_KEY_ID", "AKID"},
        {"AWS_SECRET_ACCESS_KEY", "SECRET"},
        {"AWS_SESSION_TOKEN", "TOKEN"},
        {"AWS_REGION", "eu-west-1"},
        {"AWS_DEFAULT_REGION", "us-east-2"}},
       "eu-west-1"},
      {{{"AWS_ACCESS_KEY_ID", "AKID"},
        {"AWS_SECRET_ACCESS_KEY", "SECRET"},
        {"AWS_SESSION_TOKEN", "TOKEN"},
        {"AWS_DEFAULT_REGION", "us-east-2"}},
       "us-east-2"},
  };
  for (const auto& c : cases) {
    Loader loader = makeLoader(c.vars);
    auto config = loader.Config();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->Region, c.region);
    auto creds = config->Credentials->Retrieve();
    ASSERT_TRUE(creds) << creds.error().message;
    EXPECT_EQ(creds->AccessKeyID, "AKID");
    EXPECT_EQ(creds->SecretAccessKey, "SECRET");
    EXPECT_EQ(creds->SessionToken, "TOKEN");
  }
}

TEST(Loader, ExplicitRegionWinsOverTheEnvironment) {
  Loader loader = makeLoader(
      {{"AWS_REGION", "eu-west-1"}, {"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}});
  // Must be set before `Config` runs: a region assigned after a successful load would not reach
  // the cached configuration.
  loader.Region = "ca-central-1";
  auto config = loader.Config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Region, "ca-central-1");
}

TEST(Loader, SharedFilesProfileAndItsRegion) {
  TempDir dir;
  // The credentials file names the section `[dev]` while the config file names it `[profile dev]`.
  // Both describe the profile dev, and the test needs the keys from one and the region from the
  // other.
  const auto credentials = dir.write("credentials",
                                     "[default]\naws_access_key_id = DEFAULTKEY\n"
                                     "aws_secret_access_key = DEFAULTSECRET\n\n"
                                     "# a comment\n[dev]\naws_access_key_id=DEVKEY\n"
                                     "aws_secret_access_key=DEVSECRET\n");
  // The indented line under `s3 =` is a nested setting and must not disturb the profile's own
  // region.
  const auto config_file = dir.write("config",
                                     "[default]\nregion = us-west-2\n"
                                     "[profile dev]\nregion = eu-central-1\n"
                                     "s3 =\n  max_concurrent_requests = 10\n");
  const Vars base = {{"AWS_SHARED_CREDENTIALS_FILE", credentials.string()},
                     {"AWS_CONFIG_FILE", config_file.string()}};
  struct Case {
    std::string loader_profile, env_profile, key, region;
  };
  // With neither name given the profile is default. The other two rows select dev once through the
  // loader's field and once through AWS_PROFILE, and must give the same key and region.
  for (const Case& c : std::vector<Case>{{"", "", "DEFAULTKEY", "us-west-2"},
                                         {"dev", "", "DEVKEY", "eu-central-1"},
                                         {"", "dev", "DEVKEY", "eu-central-1"}}) {
    Vars vars = base;
    if (!c.env_profile.empty()) vars["AWS_PROFILE"] = c.env_profile;
    Loader loader = makeLoader(vars);
    loader.Profile = c.loader_profile;
    auto config = loader.Config();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->Region, c.region);
    auto creds = config->Credentials->Retrieve();
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->AccessKeyID, c.key);
  }
}

TEST(Loader, AMissingProfileFailsEveryCallUntilItExists) {
  TempDir dir;
  const auto credentials = dir.write("credentials", "[default]\n");
  // The config file path points at a file that is never written, so the later success also shows
  // that an absent config file is no error when the credentials file has the profile.
  Loader loader = makeLoader({{"AWS_SHARED_CREDENTIALS_FILE", credentials.string()},
                              {"AWS_CONFIG_FILE", (dir.path() / "config").string()}});
  loader.Profile = "ops";
  // Two rounds, so that the second call shows the same error coming back from the loader after a
  // failure.
  for (int i = 0; i < 2; ++i) {
    auto config = loader.Config();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, "failed to get shared config profile, ops");
  }
  // Writes the profile under the same file name. The same loader must now succeed, which it could
  // not do if it had kept the earlier error or the earlier file contents.
  dir.write("credentials", "[ops]\naws_access_key_id=K\naws_secret_access_key=S\n");
  auto config = loader.Config();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->Credentials->Retrieve()->AccessKeyID, "K");
}

TEST(Loader, RefusesProfilesThatCannotWork) {
  TempDir dir;
  // Each profile but the last two helpers, `nothing` and `keys`, has one thing wrong with it.
  // `keys` is a complete source, so the profiles that refer to it fail for their own fault and not
  // for want of credentials.
  const auto config_file = dir.write(
      "config",
      "[profile half]\naws_access_key_id=K\n"
      "[profile mfa]\nrole_arn=arn:aws:iam::1:role/r\nsource_profile=keys\nmfa_serial=m\n"
      "[profile both]\nrole_arn=arn:aws:iam::1:role/r\nsource_profile=keys\n"
      "credential_source=Environment\n"
      "[profile orphan]\nrole_arn=arn:aws:iam::1:role/r\n"
      "[profile odd]\nrole_arn=arn:aws:iam::1:role/r\ncredential_source=Moon\n"
      "[profile bare-env]\nrole_arn=arn:aws:iam::1:role/r\ncredential_source=Environment\n"
      "[profile loop-a]\nrole_arn=arn:aws:iam::1:role/a\nsource_profile=loop-b\n"
      "[profile loop-b]\nrole_arn=arn:aws:iam::1:role/b\nsource_profile=loop-a\n"
      "[profile empty-source]\nrole_arn=arn:aws:iam::1:role/r\nsource_profile=nothing\n"
      "[profile nothing]\nregion=eu-west-1\n"
      "[profile long]\nrole_arn=arn:aws:iam::1:role/r\nsource_profile=keys\n"
      "duration_seconds=60\n"
      "[profile sso]\nsso_session=corp\n"
      "[profile sso-half]\nsso_start_url=https://corp.example/start\nsso_region=eu-west-1\n"
      "[profile keys]\naws_access_key_id=K\naws_secret_access_key=S\n");
  // The errors must come from `Config`, before credentials are asked for. In the loop case the
  // chain alternates loop-a, loop-b, loop-a, loop-b, loop-a, loop-b: the sixth profile is the
  // first beyond the limit of 5, which is why the message names loop-b although loop-a was
  // requested. In the `long` case 60 seconds lies below the minimum of 900.
  for (const auto& [profile, text] : std::vector<std::pair<std::string, std::string>>{
           {"half", "partial credentials found for profile half"},
           {"mfa", "profile mfa asks for an MFA code"},
           {"both", "profile both sets both source_profile and credential_source"},
           {"orphan", "profile orphan has role_arn without source_profile or credential_source"},
           {"odd", "profile odd has an unknown credential_source \"Moon\""},
           {"bare-env", "profile bare-env takes its credentials from the environment, which has"},
           {"loop-a", "profile loop-b: the source_profile chain is longer than 5"},
           {"empty-source", "source profile nothing of profile empty-source has no credentials"},
           {"long", "profile long: duration_seconds must be 900 to 43200"},
           {"sso",
            "profile sso names sso_session corp, which the config file has no "
            "[sso-session corp] section for"},
           {"sso-half", "profile sso-half uses single sign-on without sso_account_id"}}) {
    Loader loader = makeLoader({{"AWS_CONFIG_FILE", config_file.string()}});
    loader.Profile = profile;
    auto config = loader.Config();
    ASSERT_FALSE(config) << profile;
    // Compares the beginning of the message, since some of the expected texts, such as the one for
    // bare-env, stop before the message does.
    EXPECT_TRUE(config.error().message.starts_with(text)) << config.error().message;
  }
}

TEST(Loader, RegionFallbackIsAskedOnceWithItsTimeLimitAndCached) {
  // Atomic because a faulty loader could run the lookup on several threads at once, and the count
  // must still be right to report that. `limit` is a plain variable and relies on a single lookup
  // taking place.
  std::atomic<int> asked = 0;
  Loader loader = makeLoader({{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}});
  std::chrono::milliseconds limit{0};
  // Replaces the metadata query altogether, so it is called even though `makeLoader` switches
  // instance metadata off.
  loader.IMDSRegion = [&](const Configuration&,
                          std::chrono::milliseconds l) -> corvane::Result<std::string> {
    ++asked;
    limit = l;
    // Holds the first load open long enough for the other threads to arrive while it is still
    // running. Without the pause they might merely find a finished result.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::string("sa-east-1");
  };
  std::vector<std::thread> threads;
  std::vector<std::string> regions(4);
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. Each thread
    // writes its own element of `regions`, so the vector needs no lock, and it is read after the
    // joins.
    threads.emplace_back([&, i] { regions[i] = loader.Config().value().Region; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(limit, std::chrono::milliseconds(2000));
  for (const auto& r : regions) EXPECT_EQ(r, "sa-east-1");
}

TEST(Loader, AFailedRegionFallbackIsIgnoredAndTheConfigurationCachedWithoutRegion) {
  int asked = 0;
  Loader loader = makeLoader({{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}});
  loader.IMDSRegion = [&](const Configuration&, std::chrono::milliseconds) {
    ++asked;
    return corvane::Result<std::string>(std::unexpected(corvane::Error("no metadata")));
  };
  // The lookup fails here, yet the load counts as a success. The second call must therefore be
  // served from the cache, leaving `asked` at 1 instead of trying the lookup again.
  ASSERT_TRUE(loader.Config());
  auto again = loader.Config();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Region, "");
  EXPECT_EQ(asked, 1);
  // The missing region comes to light when an endpoint has to be built from it, and the message
  // then has to say so.
  EXPECT_EQ(resolveEndpoint(*again, "STS", "sts").error().message,
            "failed to resolve service endpoint, an AWS region is required, but was not found");
}

TEST(Loader, RegionFromInstanceMetadataV2) {
  corvane::testing::FakeHttps imds(/*tls=*/false);
  ASSERT_TRUE(imds.ok()) << imds.error();
  imds.set_routes({{"PUT /latest/api/token", {{{"status", 200}, {"body", "imds-token"}}}},
                   {"GET /latest/meta-data/placement/region",
                    {{{"status", 200}, {"body", "ap-northeast-1"}}}}});
  // Built without `makeLoader`, which would add AWS_EC2_METADATA_DISABLED. The static keys settle
  // the credentials, so the two requests counted below belong to the region lookup alone.
  Loader loader(
      LoaderOptions{.Env = MapGetenv({{"AWS_ACCESS_KEY_ID", "A"},
                                      {"AWS_SECRET_ACCESS_KEY", "S"},
                                      {"HOME", "/nonexistent-home"},
                                      {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.base_url()}})});
  auto config = loader.Config();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->Region, "ap-northeast-1");
  const auto reqs = imds.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The token must be fetched first, because the region request has to present it in its own
  // header.
  EXPECT_EQ(reqs[0]["method"], "PUT");
  EXPECT_EQ(reqs[0]["headers"]["X-aws-ec2-metadata-token-ttl-seconds"], "21600");
  EXPECT_EQ(reqs[1]["headers"]["X-aws-ec2-metadata-token"], "imds-token");
}

TEST(Loader, AnUnansweringMetadataServiceEndsWithinItsLimit) {
  // The first service stalls on the token. The second takes 1.5 s over the token and then stalls
  // on the region, which leaves 0.5 s of the 2 s limit. A limit applied anew to each request would
  // end at 1.5 + 2 = 3.5 s and fail the bound below.
  const std::vector<nlohmann::json> stalls = {
      {{"PUT /latest/api/token", {{{"status", 200}, {"delay", 20}}}}},
      {{"PUT /latest/api/token", {{{"status", 200}, {"body", "t"}, {"delay", 1.5}}}},
       {"GET /latest/meta-data/placement/region", {{{"status", 200}, {"delay", 20}}}}},
  };
  for (const auto& routes : stalls) {
    corvane::testing::FakeHttps imds(/*tls=*/false);
    ASSERT_TRUE(imds.ok()) << imds.error();
    imds.set_routes(routes);
    Loader loader(
        LoaderOptions{.Env = MapGetenv({{"AWS_ACCESS_KEY_ID", "A"},
                                        {"AWS_SECRET_ACCESS_KEY", "S"},
                                        {"HOME", "/nonexistent-home"},
                                        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.base_url()}})});
    // The steady clock does not jump when the system time is adjusted, so the measured wait is
    // real elapsed time.
    const auto start = std::chrono::steady_clock::now();
    auto config = loader.Config();
    // Bounded, not a performance figure: the 2 s limit covers both requests and must end the
    // wait long before the fake would answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
    // Running out of time is treated like a failed lookup: the configuration loads and its region
    // stays empty.
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->Region, "");
  }
}

TEST(SharedFiles, ParsesSectionsAndSkipsNestedSettings) {
  // The value `v = w` shows that a line is split at its first equals sign and trimmed at both
  // ends. The header `[broken` lacks its bracket, so `lost=1` must not land in the section before
  // it, and the section count stays at 2.
  const IniSections ini = parseIni(
      "; top comment\n[default]\nregion=us-east-1\n  nested = x\n[profile a b]\nkey = v = w \n"
      "[broken\nlost=1\n");
  ASSERT_TRUE(ini.contains("default"));
  EXPECT_EQ(ini.at("default").at("region"), "us-east-1");
  EXPECT_FALSE(ini.at("default").contains("nested"));
  EXPECT_EQ(ini.at("profile a b").at("key"), "v = w");
  EXPECT_EQ(ini.size(), 2u);
}

TEST(Endpoints, OverridesFollowTheProvidersVariables) {
  struct Case {
    Vars vars;
    std::string region, want;
  };
  // In order: the address built from service and region; the general override, which needs no
  // region and loses its trailing slash; the service's own override beating the general one; and
  // an override for STS, which must leave another service alone.
  const std::vector<Case> cases = {
      {{}, "us-east-1", "https://secretsmanager.us-east-1.amazonaws.com"},
      {{{"AWS_ENDPOINT_URL", "https://127.0.0.1:9/"}}, "", "https://127.0.0.1:9"},
      {{{"AWS_ENDPOINT_URL", "https://a"}, {"AWS_ENDPOINT_URL_SECRETS_MANAGER", "https://b"}},
       "us-east-1",
       "https://b"},
      {{{"AWS_ENDPOINT_URL_STS", "https://sts-only"}},
       "eu-west-1",
       "https://secretsmanager.eu-west-1.amazonaws.com"},
  };
  for (const auto& c : cases) {
    Configuration config;
    config.Env = MapGetenv(c.vars);
    config.Region = c.region;
    // The two names differ on purpose: the first completes the variable
    // AWS_ENDPOINT_URL_SECRETS_MANAGER, the second is the host name prefix.
    auto url = resolveEndpoint(config, "SECRETS_MANAGER", "secretsmanager");
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(*url, c.want);
  }
  Configuration odd;
  odd.Env = MapGetenv({});
  odd.Region = "evil.example.com/x";
  EXPECT_FALSE(resolveEndpoint(odd, "STS", "sts"));
}

}  // namespace
}  // namespace rerudad::awsconf
