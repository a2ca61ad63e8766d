/*
 * Drives STS::AssumeRole against a local HTTPS fake, so that loading, query encoding, signing and
 * XML reading run together. One server serves the whole suite, while each test gets its own clock
 * and sets the routes it relies on. The first test checks the request and the decoded answer; the
 * others check the error texts for a service answer, a failed load and a failed connection.
 */
#include "awstokens/sts.h"

#include <gtest/gtest.h>

#include "awsconf/loader.h"
#include "fake_https.h"

namespace rerudad::awstokens {
namespace {

using corvane::testing::FakeHttps;

class STSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeHttps(); }
  static void TearDownTestSuite() { delete server_; }
  // A fatal failure here keeps gtest from running the test body, so no test goes on with a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

  // A loader with session keys whose STS endpoint is the fake, by the environment variable.
  std::unique_ptr<awsconf::Loader> loader() {
    // The settings come from a fixed map, not the process environment, and instance metadata is
    // disabled, so the caller's keys are the ones listed. The loader keeps a pointer to the
    // fixture's clock_ and must not outlive it.
    auto l = std::make_unique<awsconf::Loader>(awsconf::LoaderOptions{
        .Env = awsconf::MapGetenv({{"AWS_ACCESS_KEY_ID", "ASIACALLER"},
                                   {"AWS_SECRET_ACCESS_KEY", "callersecret"},
                                   {"AWS_SESSION_TOKEN", "callertoken"},
                                   {"AWS_REGION", "eu-west-1"},
                                   {"HOME", "/nonexistent-home"},
                                   {"AWS_EC2_METADATA_DISABLED", "true"},
                                   {"AWS_ENDPOINT_URL_STS", server_->base_url()}}),
        .Http = {.ca_file = server_->ca_file().string()},
        .Clock = &clock_});
    return l;
  }
  // The lambda holds a reference to `l`, so the loader must outlive the returned STS.
  STS issuer(awsconf::Loader& l) {
    return STS([&l] { return l.Config(); });
  }

  corvane::ManualClock clock_;
  static FakeHttps* server_;
};
FakeHttps* STSTest::server_ = nullptr;

TEST_F(STSTest, AssumesTheRoleForFifteenMinutesWithASignedQuery) {
  const auto expiry = clock_.wall_now() + std::chrono::seconds(900);
  // The stamp has whole seconds only, so the expiry is compared as time_t at the end instead of as
  // a time point.
  const std::time_t t = std::chrono::system_clock::to_time_t(expiry);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  // AssumedRoleUser stands before Credentials, so the reader has to find the block by name and not
  // by position.
  server_->set_routes(
      {{"POST /",
        {{{"status", 200},
          {"body", std::string("<AssumeRoleResponse><AssumeRoleResult><AssumedRoleUser><Arn>x"
                               "</Arn></AssumedRoleUser><Credentials><AccessKeyId>ASIANEW"
                               "</AccessKeyId><SecretAccessKey>newsecret</SecretAccessKey>"
                               "<SessionToken>newtoken</SessionToken><Expiration>") +
                       stamp +
                       "</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>"}}}}});
  auto l = loader();
  auto creds = issuer(*l).AssumeRole("arn:aws:iam::123456789012:role/reader", "corvane-rerudad");
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_EQ(creds->AccessKeyID, "ASIANEW");
  EXPECT_EQ(creds->SecretAccessKey, "newsecret");
  EXPECT_EQ(creds->SessionToken, "newtoken");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(creds->Expiration), t);

  const auto req = server_->requests().back();
  // Comparing the whole body fixes the parameter order and the escaping too: ':' becomes %3A and
  // '/' becomes %2F.
  EXPECT_EQ(req["body"],
            "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3A"
            "role%2Freader&RoleSessionName=corvane-rerudad&DurationSeconds=900");
  const std::string auth = req["headers"]["Authorization"];
  // The signature's value is not compared, only the key, the region and service it is scoped to,
  // and the signed headers. The session token must be among those and, as checked last, sent as a
  // header.
  EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=ASIACALLER/")) << auth;
  EXPECT_NE(auth.find("/eu-west-1/sts/aws4_request, SignedHeaders=content-type;host;x-amz-date;"
                      "x-amz-security-token, Signature="),
            std::string::npos)
      << auth;
  EXPECT_EQ(req["headers"]["X-Amz-Security-Token"], "callertoken");
}

TEST_F(STSTest, FailuresAndTheirTexts) {
  struct Case {
    nlohmann::json answer;
    std::string want;
  };
  // The first answer has its request ID in both header and body, the second only in the body, so
  // r2 must come from the XML; its &apos; must also arrive decoded. The third has a success status
  // but no Credentials element, which leads to AssumeRole's own text.
  const std::vector<Case> cases = {
      {{{"status", 403},
        {"headers", {{"x-amzn-RequestId", "abc-123"}}},
        {"body",
         "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>User: "
         "arn:aws:iam::1:user/u is not authorized to perform: sts:AssumeRole</Message></Error>"
         "<RequestId>abc-123</RequestId></ErrorResponse>"}},
       "operation error STS: AssumeRole, https response error StatusCode: 403, RequestID: "
       "abc-123, api error AccessDenied: User: arn:aws:iam::1:user/u is not authorized to "
       "perform: sts:AssumeRole"},
      {{{"status", 400},
        {"body",
         "<ErrorResponse><Error><Code>ValidationError</Code><Message>1 validation error "
         "detected: Value &apos;a b&apos; at &apos;roleSessionName&apos;</Message></Error>"
         "<RequestId>r2</RequestId></ErrorResponse>"}},
       "operation error STS: AssumeRole, https response error StatusCode: 400, RequestID: r2, "
       "api error ValidationError: 1 validation error detected: Value 'a b' at "
       "'roleSessionName'"},
      {{{"status", 200}, {"body", "<AssumeRoleResponse><AssumeRoleResult/></AssumeRoleResponse>"}},
       "sts returned no credentials for arn:aws:iam::1:role/r"},
  };
  auto l = loader();
  for (const auto& c : cases) {
    server_->set_routes({{"POST /", {c.answer}}});
    auto creds = issuer(*l).AssumeRole("arn:aws:iam::1:role/r", "a b");
    // This must be an ASSERT: the next line reads error(), which a successful result does not
    // have.
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().message, c.want);
  }
}

// The load function itself fails, so the call returns before any request; what is checked is the
// prefix added to its message.
TEST_F(STSTest, AConfigurationErrorIsWrapped) {
  STS sts([] {
    return corvane::Result<awsconf::Configuration>(
        std::unexpected(corvane::Error("failed to get shared config profile, ops")));
  });
  auto creds = sts.AssumeRole("arn:aws:iam::1:role/r", "s");
  ASSERT_FALSE(creds);
  EXPECT_EQ(creds.error().message, "aws configuration: failed to get shared config profile, ops");
}

TEST_F(STSTest, TheEndpointFieldWinsAndAnUnreachableOneIsATransportError) {
  auto l = loader();
  // The loader's environment still names the running fake, so a send failure shows that the
  // Endpoint field took precedence. Only the start of the message is compared, as the rest depends
  // on the transport.
  STS sts([&] { return l->Config(); }, "https://127.0.0.1:1");
  auto creds = sts.AssumeRole("arn:aws:iam::1:role/r", "s");
  ASSERT_FALSE(creds);
  EXPECT_TRUE(
      creds.error().message.starts_with("operation error STS: AssumeRole, request send failed, "))
      << creds.error().message;
}

}  // namespace
}  // namespace rerudad::awstokens
