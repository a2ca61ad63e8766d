#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "awsconf/aws_time.h"
#include "awsconf/container_credentials.h"
#include "awsconf/imds.h"
#include "awsconf/loader.h"
#include "awsconf/process_credentials.h"
#include "awsconf/shared_files.h"
#include "awsconf/sso_credentials.h"
#include "awsconf/web_identity.h"
#include "awsconf/xml_text.h"
#include "fake_https.h"

namespace rerudad::awsconf {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FakeHttps;
using Vars = std::map<std::string, std::string, std::less<>>;

// The process ID in the name keeps test processes running at the same time apart. The unnamed
// stream is closed at the end of its statement, so the text is on disk before the path is
// returned. The caller removes the file, and a repeated name within one process overwrites the
// earlier file.
fs::path tempFile(const std::string& name, const std::string& text) {
  const fs::path p = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::ofstream(p) << text;
  return p;
}

// The secret contains `&amp;`, so a reader that copied the raw text without decoding entities
// would return `web&amp;secret` and fail the test.
constexpr const char* kWebIdentityAnswer =
    "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
    "<AssumeRoleWithWebIdentityResult><Credentials>"
    "<AccessKeyId>ASIAWEB</AccessKeyId><SecretAccessKey>web&amp;secret</SecretAccessKey>"
    "<SessionToken>webtoken</SessionToken><Expiration>2031-05-04T17:30:00Z</Expiration>"
    "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>";

TEST(WebIdentity, ExchangesTheTokenFileUnsignedAtTheConfiguredSTS) {
  FakeHttps sts;
  ASSERT_TRUE(sts.ok()) << sts.error();
  sts.set_routes({{"POST /", {{{"status", 200}, {"body", kWebIdentityAnswer}}}}});
  const auto token = tempFile("web-token", "eyJhbGciOi.jwt.sig");
  // The endpoint variable sends STS calls to the fake server, and `ca_file` makes the client
  // accept that server's certificate.
  Loader loader(
      LoaderOptions{.Env = MapGetenv({{"AWS_WEB_IDENTITY_TOKEN_FILE", token.string()},
                                      {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/pod"},
                                      {"AWS_ROLE_SESSION_NAME", "pod-session"},
                                      {"AWS_REGION", "us-east-1"},
                                      {"HOME", "/nonexistent-home"},
                                      {"AWS_ENDPOINT_URL_STS", sts.base_url()}}),
                    .Http = {.ca_file = sts.ca_file().string()}});
  auto config = loader.Config();
  ASSERT_TRUE(config) << config.error().message;
  auto creds = config->Credentials->Retrieve();
  // Removed after `Retrieve` and before the assertions, so that the token file is there whenever
  // the provider reads it and does not stay behind if the check fails.
  fs::remove(token);
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_EQ(creds->AccessKeyID, "ASIAWEB");
  EXPECT_EQ(creds->SecretAccessKey, "web&secret");
  EXPECT_EQ(creds->SessionToken, "webtoken");
  EXPECT_EQ(creds->Expires, parseAWSTime("2031-05-04T17:30:00Z"));
  const auto reqs = sts.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string body = reqs[0]["body"];
  EXPECT_NE(body.find("Action=AssumeRoleWithWebIdentity"), std::string::npos);
  EXPECT_NE(body.find("WebIdentityToken=eyJhbGciOi.jwt.sig"), std::string::npos);
  EXPECT_NE(body.find("RoleSessionName=pod-session"), std::string::npos);
  // This exchange is proved by the token in the body. There are no AWS keys yet to sign with, so a
  // signature header would be wrong.
  EXPECT_FALSE(reqs[0]["headers"].contains("Authorization"));
}

TEST(WebIdentity, AnSTSRefusalReadsLikeTheSDK) {
  FakeHttps sts;
  ASSERT_TRUE(sts.ok()) << sts.error();
  // The request ID appears both in a header and in the body with the same value, so this test does
  // not tell which of them the message is taken from. The code and the text after it come from the
  // XML.
  sts.set_routes({{"POST /",
                   {{{"status", 400},
                     {"headers", {{"x-amzn-RequestId", "req-1"}}},
                     {"body",
                      "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code>"
                      "<Message>Token is expired</Message></Error><RequestId>req-1</RequestId>"
                      "</ErrorResponse>"}}}}});
  const auto token = tempFile("web-token2", "t");
  // A bare configuration with the endpoint, region and certificate is enough here, as the provider
  // is built directly and no profile or credential chain is involved.
  Configuration base;
  base.Env = MapGetenv({{"AWS_ENDPOINT_URL_STS", sts.base_url()}});
  base.Region = "us-east-1";
  base.Http.ca_file = sts.ca_file().string();
  WebIdentityCredentials provider(base, token.string(), "arn:aws:iam::1:role/r", "s");
  auto creds = provider.Retrieve();
  fs::remove(token);
  ASSERT_FALSE(creds);
  EXPECT_EQ(creds.error().message,
            "failed to retrieve credentials, operation error STS: AssumeRoleWithWebIdentity, "
            "https response error StatusCode: 400, RequestID: req-1, api error "
            "InvalidIdentityToken: Token is expired");
}

// Derives the secret and the session token from the key, so a test can tell which answer a value
// came from: ASIAMID comes with secret-ASIAMID and token-ASIAMID.
std::string assumeRoleAnswer(const std::string& key) {
  return "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>" + key +
         "</AccessKeyId><SecretAccessKey>secret-" + key + "</SecretAccessKey><SessionToken>token-" +
         key +
         "</SessionToken><Expiration>2031-05-04T17:30:00Z</Expiration></Credentials>"
         "</AssumeRoleResult></AssumeRoleResponse>";
}

// The access key that signed a request, read from its SigV4 Authorization header.
std::string signingKeyId(const nlohmann::json& request) {
  // A request without the header yields an empty string here, and so an empty key ID below.
  const std::string auth = request["headers"].value("Authorization", "");
  const auto at = auth.find("Credential=");
  if (at == std::string::npos) return {};
  // `Credential=` is 11 characters long, and the key ID runs from there to the next slash. From
  // `Credential=AKIABASE/...` this cuts out AKIABASE.
  return auth.substr(at + 11, auth.find('/', at) - at - 11);
}

TEST(AssumeRole, TheSourceSignsEachStepOfAChain) {
  FakeHttps sts;
  ASSERT_TRUE(sts.ok()) << sts.error();
  // The chain's first step answers ASIAMID, the second ASIATOP.
  sts.set_routes({{"POST /",
                   {{{"status", 200}, {"body", assumeRoleAnswer("ASIAMID")}},
                    {{"status", 200}, {"body", assumeRoleAnswer("ASIATOP")}}}}});
  // The chain is written from the wanted role inwards: top takes its credentials from mid, and mid
  // from the static keys of base. Just top sets an external ID, a session name and a duration,
  // which lets the checks below see whether settings leak from one step to another.
  const auto config_file =
      tempFile("aws-config",
               "[profile top]\nrole_arn=arn:aws:iam::1:role/top\nsource_profile=mid\n"
               "role_session_name=top-session\nexternal_id=ext-7\nduration_seconds=1800\n"
               "[profile mid]\nrole_arn=arn:aws:iam::1:role/mid\nsource_profile=base\n"
               "[profile base]\naws_access_key_id=AKIABASE\naws_secret_access_key=base-secret\n");
  Loader loader(LoaderOptions{.Env = MapGetenv({{"AWS_CONFIG_FILE", config_file.string()},
                                                {"AWS_PROFILE", "top"},
                                                {"AWS_REGION", "us-east-1"},
                                                {"HOME", "/nonexistent-home"},
                                                {"AWS_ENDPOINT_URL_STS", sts.base_url()}}),
                              .Http = {.ca_file = sts.ca_file().string()}});
  auto config = loader.Config();
  // The file goes before `Retrieve` is called, so the provider has to work from what `Config` read
  // and cannot go back to the profile.
  fs::remove(config_file);
  ASSERT_TRUE(config) << config.error().message;
  auto creds = config->Credentials->Retrieve();
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_EQ(creds->AccessKeyID, "ASIATOP");
  EXPECT_EQ(creds->SessionToken, "token-ASIATOP");

  const auto reqs = sts.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The requests arrive in the opposite order to the profiles: mid has to be assumed first,
  // because its temporary keys sign the request for top.
  const std::string mid = reqs[0]["body"], top = reqs[1]["body"];
  EXPECT_EQ(signingKeyId(reqs[0]), "AKIABASE");
  // The body is form-encoded, so the colons of the ARN appear as %3A and its slash as %2F.
  EXPECT_NE(mid.find("RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fmid"), std::string::npos) << mid;
  // mid sets no duration_seconds, so 900 is the default, which is also the lowest value the loader
  // accepts. The 1800 and the external ID of top must not show up in this request.
  EXPECT_NE(mid.find("DurationSeconds=900"), std::string::npos);
  EXPECT_EQ(mid.find("ExternalId"), std::string::npos);
  EXPECT_EQ(signingKeyId(reqs[1]), "ASIAMID");
  // Keys obtained from STS are valid only together with their session token, so the second request
  // must carry the token of the first answer.
  EXPECT_EQ(reqs[1]["headers"].value("X-Amz-Security-Token", ""), "token-ASIAMID");
  for (const char* part :
       {"Action=AssumeRole&", "RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Ftop",
        "RoleSessionName=top-session", "ExternalId=ext-7", "DurationSeconds=1800"}) {
    EXPECT_NE(top.find(part), std::string::npos) << part << " in " << top;
  }
}

TEST(AssumeRole, AProfileThatIsItsOwnSourceMeansTheRoleNotItsKeys) {
  FakeHttps sts;
  ASSERT_TRUE(sts.ok()) << sts.error();
  sts.set_routes({{"POST /", {{{"status", 200}, {"body", assumeRoleAnswer("ASIASELF")}}}}});
  // Followed literally, a profile that names itself as its source would be an endless chain. It
  // has to mean that the profile's own static keys sign the request for its own role.
  const auto config_file =
      tempFile("aws-config-self",
               "[profile self]\nrole_arn=arn:aws:iam::1:role/self\nsource_profile=self\n"
               "aws_access_key_id=AKIASELF\naws_secret_access_key=self-secret\n");
  Loader loader(LoaderOptions{.Env = MapGetenv({{"AWS_CONFIG_FILE", config_file.string()},
                                                {"AWS_PROFILE", "self"},
                                                {"AWS_REGION", "us-east-1"},
                                                {"HOME", "/nonexistent-home"},
                                                {"AWS_ENDPOINT_URL_STS", sts.base_url()}}),
                              .Http = {.ca_file = sts.ca_file().string()}});
  auto config = loader.Config();
  fs::remove(config_file);
  ASSERT_TRUE(config) << config.error().message;
  auto creds = config->Credentials->Retrieve();
  ASSERT_TRUE(creds) << creds.error().message;
  // The role's key is the result, not AKIASELF. The single request below shows that the role is
  // assumed once and that the profile is not followed again.
  EXPECT_EQ(creds->AccessKeyID, "ASIASELF");
  const auto reqs = sts.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(signingKeyId(reqs[0]), "AKIASELF");
}

TEST(ProcessCredentials, ReadsTheCommandsAnswerAndExplainsItsFailures) {
  // The two raw strings join into one shell command, with single quotes around the JSON so that
  // the shell passes its double quotes through unchanged.
  const std::string good =
      R"(echo '{"Version": 1, "AccessKeyId": "AKIAPROC", "SecretAccessKey": "proc-secret",)"
      R"( "SessionToken": "proc-token", "Expiration": "2031-05-04T17:30:00Z"}')";
  ProcessCredentials provider(good);
  auto creds = provider.Retrieve();
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_EQ(creds->AccessKeyID, "AKIAPROC");
  EXPECT_EQ(creds->SecretAccessKey, "proc-secret");
  EXPECT_EQ(creds->SessionToken, "proc-token");
  EXPECT_EQ(creds->Expires, parseAWSTime("2031-05-04T17:30:00Z"));

  const std::string prefix = "failed to retrieve credentials, credential_process: ";
  struct Case {
    std::string command, error;
  };
  // The first row prints JSON and then exits with 3, so the exit code has to be judged before the
  // output. The plain text row checks that the error does not repeat what the command printed.
  // 70000 bytes exceed the limit of 65536, and `$$` is the shell's own process ID, so the last
  // command ends itself with SIGTERM, number 15.
  for (const Case& c : std::vector<Case>{
           {"echo '{\"Version\": 1, \"AccessKeyId\": \"K\"}'; exit 3",
            "the command exited with code 3"},
           {"echo 'secret-in-plain-text'", "the command's output is not a JSON object"},
           {R"(echo '{"Version": 2, "AccessKeyId": "K", "SecretAccessKey": "S"}')",
            "the command's output must have \"Version\": 1"},
           {R"(echo '{"Version": 1, "AccessKeyId": "K"}')",
            "the command's output lacks AccessKeyId or SecretAccessKey"},
           {R"(echo '{"Version": 1, "AccessKeyId": "K", "SecretAccessKey": "S", )"
            R"("Expiration": "soon"}')",
            "the command's Expiration is not an RFC 3339 time"},
           {"sleep 5", "the command did not finish within 300 ms"},
           {"head -c 70000 /dev/zero", "the command wrote more than 64 KiB"},
           {"kill -TERM $$", "the command was killed by signal 15"}}) {
    // The limit of 300 ms applies to all rows. It is far shorter than the 5 s sleep, while the
    // other commands have to finish within it.
    auto failed = ProcessCredentials(c.command, std::chrono::milliseconds(300)).Retrieve();
    ASSERT_FALSE(failed) << c.command;
    // Compares the whole message, so anything added to it, such as a piece of the output, fails
    // the test.
    EXPECT_EQ(failed.error().message, prefix + c.error);
  }
}

TEST(ProcessCredentials, AProfileNamesTheCommand) {
  const auto config_file =
      tempFile("aws-config-process",
               "[profile direct]\ncredential_process=echo '{\"Version\": 1, \"AccessKeyId\": "
               "\"AKIADIRECT\", \"SecretAccessKey\": \"S\"}'\n");
  Loader loader(LoaderOptions{.Env = MapGetenv({{"AWS_CONFIG_FILE", config_file.string()},
                                                {"AWS_PROFILE", "direct"},
                                                {"AWS_REGION", "us-east-1"},
                                                {"HOME", "/nonexistent-home"}})});
  auto config = loader.Config();
  // The command line has to be held by the provider from `Config` on, since the profile that named
  // it is gone when `Retrieve` runs it.
  fs::remove(config_file);
  ASSERT_TRUE(config) << config.error().message;
  auto creds = config->Credentials->Retrieve();
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_EQ(creds->AccessKeyID, "AKIADIRECT");
}

// A HOME with a config file and an SSO token cache, as `aws sso login` leaves them.
class SSOHome {
 public:
  SSOHome() {
    // `mkdtemp` writes the chosen name over the X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/awsconf-sso-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fs::create_directories(home_ / ".aws/sso/cache");
  }
  // Removes the whole tree, including token files that a test has rewritten.
  ~SSOHome() { fs::remove_all(home_); }
  void config(const std::string& text) const { std::ofstream(home_ / ".aws/config") << text; }
  // The cache file of a session name or start URL (named by its SHA-1).
  void token(const std::string& sha1, const std::string& expires_at) const {
    // Opening the stream truncates an existing file, so calling this again with the same name
    // replaces the sign-in. The test below uses that to let it expire.
    std::ofstream(home_ / ".aws/sso/cache" / (sha1 + ".json"))
        << nlohmann::json({{"accessToken", "sso-bearer"}, {"expiresAt", expires_at}}).dump();
  }
  std::string path() const { return home_.string(); }

 private:
  fs::path home_;
};

// The cache file is found by this hash of the session name, so it has to change together with
// `sso_session=corp` in the profile below.
constexpr const char* kCorpSHA1 = "ee0bfd2552fbd840c02cc48b6e823320543c450f";  // of "corp"

TEST(SSOCredentials, TheCachedSignInGetsTheRolesCredentials) {
  FakeHttps portal;
  ASSERT_TRUE(portal.ok()) << portal.error();
  // The two answers on this route are given in order: the first request gets credentials and the
  // second is refused with 401. Adding another `Retrieve` that reaches the portal would shift
  // which call meets the refusal.
  portal.set_routes(
      {{"GET /federation/credentials",
        {{{"status", 200},
          {"body", nlohmann::json({{"roleCredentials",
                                    {{"accessKeyId", "ASIASSO"},
                                     {"secretAccessKey", "sso-secret"},
                                     {"sessionToken", "sso-token"},
                                     {"expiration", 1935862200000LL}}}})
                       .dump()}},
         {{"status", 401}, {"body", "{\"message\":\"Session token not found or invalid\"}"}}}}});
  SSOHome home;
  // The role name contains a plus and an equals sign. The equals sign checks that the value is
  // split off at the first one in the line, and both characters have to be escaped in the query
  // string.
  home.config(
      "[profile dev]\nsso_session=corp\nsso_account_id=123456789012\nsso_role_name=Read+Only=1\n"
      "[sso-session corp]\nsso_region=eu-west-1\nsso_start_url=https://corp.example/start\n");
  home.token(kCorpSHA1, "2099-01-01T00:00:00Z");
  Loader loader(LoaderOptions{.Env = MapGetenv({{"AWS_PROFILE", "dev"},
                                                {"AWS_REGION", "us-east-1"},
                                                {"HOME", home.path()},
                                                {"AWS_ENDPOINT_URL_SSO", portal.base_url()}}),
                              .Http = {.ca_file = portal.ca_file().string()}});
  auto config = loader.Config();
  ASSERT_TRUE(config) << config.error().message;
  auto creds = config->Credentials->Retrieve();
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_EQ(creds->AccessKeyID, "ASIASSO");
  EXPECT_EQ(creds->SessionToken, "sso-token");
  // The portal states the expiry as a number of milliseconds since the epoch, unlike the text
  // timestamps of the other sources. Taken as seconds, it would lie tens of thousands of years
  // ahead.
  EXPECT_EQ(creds->Expires,
            std::chrono::system_clock::time_point(std::chrono::milliseconds(1935862200000LL)));
  const auto reqs = portal.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // %2B and %3D are the escaped plus and equals sign. A plain plus in a query is commonly read as
  // a space, which would ask for a different role.
  EXPECT_EQ(reqs[0]["path"],
            "/federation/credentials?account_id=123456789012&role_name=Read%2BOnly%3D1");
  EXPECT_EQ(reqs[0]["headers"].value("x-amz-sso_bearer_token", ""), "sso-bearer");

  // The portal refusing the token, and the sign-in missing or expired, ask for a new sign-in.
  const std::string prefix = "failed to retrieve credentials, single sign-on of profile dev: ";
  const std::string again = "; run `aws sso login --profile dev`";
  // Copies the loaded configuration, with its environment, endpoint and certificate, so that the
  // failures below can be tried on fresh `SSOCredentials` objects without the result that was
  // already retrieved.
  Configuration base = *config;
  auto settings = profileSSO(*readProfile(base.Env, "dev"));
  // Two things are checked: that reading the settings succeeded, and that the profile has sign-on
  // settings at all. The second is needed before `**settings` may be used.
  ASSERT_TRUE(settings && *settings);
  // This is the second request to the portal, so it gets the 401 from the list above although the
  // cached token still looks valid.
  auto refused = SSOCredentials(base, **settings).Retrieve();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, prefix + "the portal refused the sign-in (HTTP 401)" + again);
  // The same file now holds a date in the past, so the expiry has to be noticed from the cache
  // alone.
  home.token(kCorpSHA1, "2001-01-01T00:00:00Z");
  auto expired = SSOCredentials(base, **settings).Retrieve();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, prefix + "the sign-in has expired" + again);
  fs::remove(fs::path(home.path()) / ".aws/sso/cache" / (std::string(kCorpSHA1) + ".json"));
  auto missing = SSOCredentials(base, **settings).Retrieve();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, prefix + "not signed in" + again);
  // One request for the success and one for the refusal make 2.
  EXPECT_EQ(portal.requests().size(), 2u);  // neither needed the portal
}

TEST(ContainerCredentials, FullURIWithTheAuthorizationTokenFile) {
  FakeHttps agent(/*tls=*/false);
  ASSERT_TRUE(agent.ok()) << agent.error();
  agent.set_routes({{"GET /creds",
                     {{{"status", 200},
                       {"body",
                        "{\"AccessKeyId\":\"ASIACONT\",\"SecretAccessKey\":\"cs\","
                        "\"Token\":\"ct\",\"Expiration\":\"2031-01-01T00:00:00Z\"}"}}}}});
  // The file ends in a newline, as such files often do. It has to be trimmed, because a line break
  // cannot be part of a header value.
  const auto auth = tempFile("container-auth", "Bearer pod-identity\n");
  // Both the token file and the token variable are set. The file must win, so the text `ignored`
  // must not reach the server.
  const Vars vars = {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", agent.base_url() + "/creds"},
                     {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", auth.string()},
                     {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "ignored"},
                     {"HOME", "/nonexistent-home"},
                     {"AWS_REGION", "us-east-1"}};
  Loader loader(LoaderOptions{.Env = MapGetenv(vars)});
  auto config = loader.Config();
  ASSERT_TRUE(config) << config.error().message;
  auto creds = config->Credentials->Retrieve();
  fs::remove(auth);
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_EQ(creds->AccessKeyID, "ASIACONT");
  // This source calls the field `Token`, where the output of credential_process calls it
  // `SessionToken`. Both end up in the same member.
  EXPECT_EQ(creds->SessionToken, "ct");
  EXPECT_EQ(agent.requests().at(0)["headers"]["Authorization"], "Bearer pod-identity");
}

TEST(ContainerCredentials, WhereTheAddressMayPoint) {
  struct Case {
    Vars vars;
    bool ok;
    std::string want;
  };
  // With no variable set the result is a success with an empty string: not configured is not an
  // error. A relative address is appended to the fixed container host and must begin with a slash.
  // Of the full addresses, https may name any host here, while plain http is accepted for the
  // loopback and link-local addresses and refused for a host name.
  const std::vector<Case> cases = {
      {{}, true, ""},
      {{{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc"}},
       true,
       "http://169.254.170.2/v2/credentials/abc"},
      {{{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "v2"}}, false, ""},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:8080/c"}},
       true,
       "http://127.0.0.1:8080/c"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.170.23/v1/credentials"}},
       true,
       "http://169.254.170.23/v1/credentials"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "https://creds.example.com/c"}},
       true,
       "https://creds.example.com/c"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://creds.example.com/c"}}, false, ""},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1.example.com/c"}}, false, ""},
  };
  for (const auto& c : cases) {
    auto url = containerCredentialsURL(MapGetenv(c.vars));
    // Both sides of the message are guarded, because reading the URL of a failure or the error of
    // a success would be invalid.
    ASSERT_EQ(url.has_value(), c.ok) << (url ? *url : url.error().message);
    if (c.ok) EXPECT_EQ(*url, c.want);
  }
}

TEST(IMDSCredentials, InstanceRoleThroughTokenedRequests) {
  FakeHttps imds(/*tls=*/false);
  ASSERT_TRUE(imds.ok()) << imds.error();
  // The role list ends in a newline that has to be trimmed before the name is added to the path;
  // otherwise the second GET would not match the route for `web-role`.
  imds.set_routes(
      {{"PUT /latest/api/token", {{{"status", 200}, {"body", "tok"}}}},
       {"GET /latest/meta-data/iam/security-credentials/",
        {{{"status", 200}, {"body", "web-role\n"}}}},
       {"GET /latest/meta-data/iam/security-credentials/web-role",
        {{{"status", 200},
          {"body",
           "{\"Code\":\"Success\",\"AccessKeyId\":\"ASIAIMDS\",\"SecretAccessKey\":\"is\","
           "\"Token\":\"it\",\"Expiration\":\"2031-01-01T00:00:00Z\"}"}}}}});
  IMDSCredentials provider(
      IMDSClient(MapGetenv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.base_url()}}), {},
                 std::chrono::seconds(5)));
  auto creds = provider.Retrieve();
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_EQ(creds->AccessKeyID, "ASIAIMDS");
  // Both the listing and the credentials request must carry the token. The PUT is left out because
  // it is the request that obtains it.
  for (const auto& r : imds.requests()) {
    if (r["method"] == "GET") EXPECT_EQ(r["headers"]["X-aws-ec2-metadata-token"], "tok");
  }
}

TEST(CredentialChain, TheFirstConfiguredSourceIsUsed) {
  FakeHttps imds(/*tls=*/false);
  ASSERT_TRUE(imds.ok()) << imds.error();
  // One server plays both the metadata service and the container endpoint. The sources answer with
  // different keys, so the key that comes back tells which source was used.
  imds.set_routes(
      {{"PUT /latest/api/token", {{{"status", 200}, {"body", "tok"}}}},
       {"GET /latest/meta-data/iam/security-credentials/", {{{"status", 200}, {"body", "r"}}}},
       {"GET /latest/meta-data/iam/security-credentials/r",
        {{{"status", 200},
          {"body", R"({"Code":"Success","AccessKeyId":"FROM_IMDS","SecretAccessKey":"s"})"}}}},
       {"GET /container",
        {{{"status", 200},
          {"body", R"({"AccessKeyId":"FROM_CONTAINER","SecretAccessKey":"s"})"}}}}});
  const auto credentials = tempFile("chain-credentials",
                                    "[default]\naws_access_key_id=FROM_FILE\n"
                                    "aws_secret_access_key=s\n");
  const Vars env_keys = {{"AWS_ACCESS_KEY_ID", "FROM_ENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}};
  const Vars file = {{"AWS_SHARED_CREDENTIALS_FILE", credentials.string()}};
  const Vars container = {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", imds.base_url() + "/container"}};
  // `insert` keeps a key that is already present, so among the parts the first one wins, and none
  // of them can replace the HOME and region set here. The fixed region also keeps the region
  // lookup from contacting the metadata service.
  auto merged = [](std::initializer_list<Vars> parts) {
    Vars out = {{"HOME", "/nonexistent-home"}, {"AWS_REGION", "us-east-1"}};
    for (const auto& p : parts) out.insert(p.begin(), p.end());
    return out;
  };
  // Sources are taken away from the front row by row. The second row has an access key without its
  // secret, which must count as not configured and fall through to the file, not fail or mix with
  // the file's secret.
  const std::vector<std::pair<Vars, std::string>> cases = {
      {merged({env_keys, file, container}), "FROM_ENV"},
      {merged({{{"AWS_ACCESS_KEY_ID", "ONLY_HALF"}}, file, container}), "FROM_FILE"},
      {merged({container}), "FROM_CONTAINER"},
      {merged({{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.base_url()}}}), "FROM_IMDS"},
  };
  for (const auto& [vars, want] : cases) {
    Loader loader(LoaderOptions{.Env = MapGetenv(vars)});
    auto config = loader.Config();
    ASSERT_TRUE(config) << config.error().message;
    auto creds = config->Credentials->Retrieve();
    ASSERT_TRUE(creds) << creds.error().message;
    EXPECT_EQ(creds->AccessKeyID, want);
  }
  // Removed after the loop, because a new loader reads the file in more than one row.
  fs::remove(credentials);

  // With no source left, the error comes from `Config` itself, so a caller learns of it before
  // asking for credentials.
  Loader off(LoaderOptions{.Env = MapGetenv(merged({{{"AWS_EC2_METADATA_DISABLED", "true"}}}))});
  auto none = off.Config();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("no AWS credentials found")) << none.error().message;
}

// Issues keys numbered by call, valid for 15 minutes by the given clock, so the key shows how
// often the source was asked. Failed calls count too. It keeps a reference to the clock, which
// therefore has to outlive it.
class CountingProvider final : public CredentialsProvider {
 public:
  explicit CountingProvider(const corvane::Clock& clock) : clock_(clock) {}
  corvane::Result<Credentials> Retrieve() override {
    ++calls;
    if (fail) return corvane::fail("source down");
    return Credentials{"K" + std::to_string(calls), "S", "T",
                       clock_.wall_now() + std::chrono::minutes(15)};
  }
  int calls = 0;
  bool fail = false;

 private:
  const corvane::Clock& clock_;
};

TEST(CachedCredentials, RefreshesFiveMinutesBeforeExpiryAndNeverCachesAFailure) {
  corvane::ManualClock clock;
  auto inner = std::make_shared<CountingProvider>(clock);
  CachedCredentials cached(inner, clock);
  EXPECT_EQ(cached.Retrieve()->AccessKeyID, "K1");
  // 9 of the 15 minutes have passed and 6 are left, more than the margin of 5, so K1 is served
  // again without asking the source.
  clock.advance(std::chrono::minutes(9));
  EXPECT_EQ(cached.Retrieve()->AccessKeyID, "K1");
  clock.advance(std::chrono::minutes(2));  // 4 minutes left: refresh
  // The old key would still be valid for 4 minutes, yet the failed refresh is returned as an error
  // and K1 is not handed out in its place.
  inner->fail = true;
  EXPECT_FALSE(cached.Retrieve());
  inner->fail = false;
  // The failed attempt was call 2, so the next success is K3. That it succeeds at once shows that
  // the failure was not remembered.
  EXPECT_EQ(cached.Retrieve()->AccessKeyID, "K3");
}

TEST(XmlAndTime, ReadTheAnswersAWSWrites) {
  // `CredentialsX` comes first to catch a search that matches the beginning of a tag name, and the
  // attribute on `Credentials` to catch one that expects the bracket right after the name. The
  // code mixes named, decimal and hexadecimal entities: &#65; is A and &#x42; is B. The CDATA part
  // must come through unchanged.
  const std::string xml =
      "<R><CredentialsX>no</CredentialsX><Credentials a=\"1\"><Code>&lt;a&gt; &#65;&#x42;"
      "<![CDATA[<raw>]]></Code><Empty/></Credentials></R>";
  EXPECT_EQ(xmlText(xml, "Code"), "<a> AB<raw>");
  // An empty element is an empty string and an absent one is no value, so callers can tell the two
  // apart.
  EXPECT_EQ(xmlText(xml, "Empty"), "");
  EXPECT_EQ(xmlText(xml, "Missing"), std::nullopt);
  // Had `CredentialsX` been matched, the content would be `no` and `Code` would not be found in
  // it.
  EXPECT_NE(xmlElement(xml, "Credentials")->find("Code"), std::string_view::npos);

  using std::chrono::system_clock;
  const auto base = system_clock::from_time_t(1935682200);  // 2031-05-04T17:30:00Z
  EXPECT_EQ(parseAWSTime("2031-05-04T17:30:00Z"), base);
  EXPECT_EQ(parseAWSTime("2031-05-04T17:30:00.500Z"), base + std::chrono::milliseconds(500));
  // The offset is subtracted to reach UTC: 19:30 at +02:00 is 17:30Z, the same instant as `base`.
  EXPECT_EQ(parseAWSTime("2031-05-04T19:30:00+02:00"), base);
  // No T, no seconds and no zone. Text like this, and a month of 13 below, must give no value, not
  // a guessed time.
  EXPECT_EQ(parseAWSTime("2031-05-04 17:30"), std::nullopt);
  EXPECT_EQ(parseAWSTime("2031-13-04T17:30:00Z"), std::nullopt);
}

}  // namespace
}  // namespace rerudad::awsconf
