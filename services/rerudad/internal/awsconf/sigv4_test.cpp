/*
 * Checks the signer against botocore, a second implementation, and against a fixed derived key.
 * Each parameterised case is signed by Sign and by a Python helper at the same instant, kWhen, and
 * the resulting headers are compared. The remaining tests use the C++ code alone and cover key
 * derivation, signing twice and a URL that does not parse. The comparison cases need
 * /usr/bin/python3 with botocore installed.
 */
#include "awsconf/sigv4.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "corvane/common/encoding.h"

namespace rerudad::awsconf {
namespace {

using std::chrono::system_clock;

// 2026-12-21T19:52:07Z
const system_clock::time_point kWhen = system_clock::from_time_t(1797882727);

// Runs the system Python's botocore on the same request and returns its headers.
nlohmann::json botocoreSign(const httpclient::Request& r, const Credentials& c,
                            const SigningScope& scope) {
  // Starts as an explicit array so that a request without headers is sent as [] and not as null.
  // Pairs keep their order and may repeat a name, which an object could not express.
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [k, v] : r.headers) headers.push_back({k, v});
  const nlohmann::json spec = {{"method", r.method},          {"url", r.url},
                               {"headers", headers},          {"body", r.body},
                               {"access_key", c.AccessKeyID}, {"secret_key", c.SecretAccessKey},
                               {"token", c.SessionToken},     {"region", scope.Region},
                               {"service", scope.Service},    {"time", amzDate(kWhen)}};
  // The process ID in the name keeps test processes that run at the same time from overwriting
  // each other's input.
  const auto input =
      std::filesystem::temp_directory_path() / ("sigv4-" + std::to_string(::getpid()) + ".json");
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the helper opens it.
  std::ofstream(input) << spec.dump();
  const std::string cmd =
      "/usr/bin/python3 " + std::string(AWSCONF_TESTDATA) + "/botocore_sign.py < " + input.string();
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove(input);
  // Parsing without exceptions turns empty or broken output into a discarded value, which the
  // caller's is_object check reports as a test failure.
  return nlohmann::json::parse(out, nullptr, false);
}

struct SignCase {
  const char* label;
  httpclient::Request request;
  Credentials credentials;
  SigningScope scope;
};

class SigV4AgainstBotocore : public ::testing::TestWithParam<SignCase> {};

TEST_P(SigV4AgainstBotocore, SameAuthorizationHeader) {
  const SignCase& c = GetParam();
  // Sign changes its argument, so it works on a copy and the helper receives the request as it was
  // before signing.
  httpclient::Request mine = c.request;
  ASSERT_TRUE(Sign(mine, c.credentials, c.scope, kWhen));
  const nlohmann::json theirs = botocoreSign(c.request, c.credentials, c.scope);
  ASSERT_TRUE(theirs.is_object()) << "botocore did not answer";
  std::map<std::string, std::string> added;
  // Keyed by the exact spelling Sign writes, so a change in the case of a header name also fails
  // the test.
  for (const auto& [k, v] : mine.headers) added[k] = v;
  EXPECT_EQ(added["Authorization"], theirs["Authorization"]);
  EXPECT_EQ(added["X-Amz-Date"], theirs["X-Amz-Date"]);
  // Without a session token the header must be absent altogether, not present with an empty value.
  if (c.credentials.SessionToken.empty()) {
    EXPECT_FALSE(added.contains("X-Amz-Security-Token"));
  } else {
    EXPECT_EQ(added["X-Amz-Security-Token"], theirs["X-Amz-Security-Token"]);
  }
}

const Credentials kKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}};
// Carries a session token, so Sign adds and signs the extra header; its slashes and equals signs
// must reach the header unescaped.
const Credentials kSession{"ASIAEXAMPLE", "c2VjcmV0/c2VjcmV0", "FQoGZXIvYXdzEXAMPLE//token==", {}};

INSTANTIATE_TEST_SUITE_P(
    Requests, SigV4AgainstBotocore,
    ::testing::Values(
        SignCase{"query",
                 {.method = "GET",
                  .url = "https://sts.eu-west-1.amazonaws.com/?Version=2011-06-15&Action="
                         "GetCallerIdentity&Empty=&Sp%20ace=a%2Fb~c"},
                 kKeys,
                 {"eu-west-1", "sts"}},
        SignCase{"json_body",
                 {.method = "POST",
                  .url = "https://secretsmanager.us-east-1.amazonaws.com/",
                  .headers = {{"Content-Type", "application/x-amz-json-1.1"},
                              {"X-Amz-Target", "secretsmanager.GetSecretValue"}},
                  .body = "{\"SecretId\":\"team/db-password\"}"},
                 kKeys,
                 {"us-east-1", "secretsmanager"}},
        SignCase{"session_token_and_port",
                 {.method = "POST",
                  .url = "https://127.0.0.1:8443/",
                  .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                              {"X-Custom", "  spaced    value  "}},
                  .body = "Action=AssumeRole&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr"},
                 kSession,
                 {"ap-southeast-2", "sts"}}),
    [](const auto& info) { return std::string(info.param.label); });

// Needs no Python, so a mistake in the key chain can be told apart from one in the canonical
// request.
TEST(SigV4, SigningKeyMatchesThePublishedExample) {
  // The derived key of the providers' own worked example (IAM, us-east-1, 2015-08-30).
  const std::string key =
      signingKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", {"us-east-1", "iam"});
  EXPECT_EQ(corvane::encoding::hex_lower(key),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

// Signs one request twice, a second apart, and counts the headers, since a leftover from the first
// pass would show up as a second entry. Session credentials are used so that the token header is
// counted too.
TEST(SigV4, ResigningReplacesTheEarlierSignature) {
  httpclient::Request r{.method = "POST", .url = "https://sts.us-east-1.amazonaws.com/"};
  ASSERT_TRUE(Sign(r, kSession, {"us-east-1", "sts"}, kWhen));
  ASSERT_TRUE(Sign(r, kSession, {"us-east-1", "sts"}, kWhen + std::chrono::seconds(1)));
  int auth = 0, date = 0, token = 0;
  for (const auto& [k, v] : r.headers) {
    auth += k == "Authorization";
    date += k == "X-Amz-Date";
    token += k == "X-Amz-Security-Token";
  }
  EXPECT_EQ(auth, 1);
  EXPECT_EQ(date, 1);
  EXPECT_EQ(token, 1);
}

// The parse error arises in canonicalRequest and has to come back through Sign as a failed result.
TEST(SigV4, RefusesAnUnparsableURL) {
  httpclient::Request r{.method = "GET", .url = "not a url"};
  EXPECT_FALSE(Sign(r, kKeys, {"us-east-1", "sts"}, kWhen));
}

}  // namespace
}  // namespace rerudad::awsconf
