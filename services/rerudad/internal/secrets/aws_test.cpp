/*
 * Runs the AWS source against a local HTTPS server that plays Secrets Manager, so the request sent
 * and the error texts are checked through the loader and the HTTP path. One server is shared by
 * the suite, while SetUp gives each test a fresh loader whose endpoint setting points at that
 * server. Tests that reach the server set its routes before calling Get. The last test uses
 * sources of its own that fail on configuration or endpoint lookup.
 */
#include "secrets/aws.h"

#include <gtest/gtest.h>

#include "awsconf/loader.h"
#include "fake_https.h"

namespace rerudad::secrets {
namespace {

using corvane::testing::FakeHttps;

class AWSSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeHttps(); }
  static void TearDownTestSuite() { delete server_; }
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test goes on with a server
  // that did not start.
  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << server_->error();
    loader_ = std::make_unique<awsconf::Loader>(awsconf::LoaderOptions{
        .Env = awsconf::MapGetenv({{"AWS_ACCESS_KEY_ID", "AKIDSM"},
                                   {"AWS_SECRET_ACCESS_KEY", "smsecret"},
                                   {"AWS_REGION", "us-east-2"},
                                   {"HOME", "/nonexistent-home"},
                                   {"AWS_EC2_METADATA_DISABLED", "true"},
                                   {"AWS_ENDPOINT_URL_SECRETS_MANAGER", server_->base_url()}}),
        .Http = {.ca_file = server_->ca_file().string()}});
  }
  // The source calls back into this fixture's loader_, so it must not outlive the test that made
  // it.
  AWS source() {
    return AWS([this] { return loader_->Config(); });
  }

  std::unique_ptr<awsconf::Loader> loader_;
  static FakeHttps* server_;
};
FakeHttps* AWSSourceTest::server_ = nullptr;

TEST_F(AWSSourceTest, GetSecretValueOverTheJSONProtocol) {
  server_->set_routes(
      {{"POST /",
        {{{"status", 200},
          {"body", R"({"ARN":"arn:x","Name":"team/db-password","SecretString":"hunter2"})"}}}}});
  AWS aws = source();
  EXPECT_EQ(aws.Kind(), "aws-secrets-manager");
  auto value = aws.Get("team/db-password");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, "hunter2");
  // The server is shared with the other tests, so the latest request is the one to look at.
  const auto req = server_->requests().back();
  EXPECT_EQ(req["body"], R"({"SecretId":"team/db-password"})");
  EXPECT_EQ(req["headers"]["X-Amz-Target"], "secretsmanager.GetSecretValue");
  EXPECT_EQ(req["headers"]["Content-Type"], "application/x-amz-json-1.1");
  // Only the stable part of the signature header is compared: region, service and the sorted list
  // of signed headers. The date and the signature itself change from run to run.
  const std::string auth = req["headers"]["Authorization"];
  EXPECT_NE(auth.find("/us-east-2/secretsmanager/aws4_request, SignedHeaders=content-type;host;"
                      "x-amz-date;x-amz-target, "),
            std::string::npos)
      << auth;
}

TEST_F(AWSSourceTest, FailuresAndTheirTexts) {
  struct Case {
    nlohmann::json answer;
    std::string want;
  };
  // The two 400 answers differ in shape on purpose of coverage: a bare type with "Message", and a
  // type with a namespace before '#' with "message"; the expected text keeps just the part after
  // '#'. The 503 has neither body nor request id, so its text stops after "RequestID: ". The last
  // body is 1024 * 1024 + 10 = 1048586 spaces, ten over the limit, and must be reported by size,
  // not as bad JSON.
  const std::vector<Case> cases = {
      {{{"status", 200}, {"body", R"({"Name":"bin","SecretBinary":"AAEC"})"}},
       "secret team/db-password has no string value"},
      {{{"status", 400},
        {"headers", {{"x-amzn-RequestId", "r-404"}}},
        {"body", R"({"__type":"ResourceNotFoundException",)"
                 R"("Message":"Secrets Manager can't find the specified secret."})"}},
       "operation error Secrets Manager: GetSecretValue, https response error StatusCode: 400, "
       "RequestID: r-404, api error ResourceNotFoundException: Secrets Manager can't find the "
       "specified secret."},
      {{{"status", 400},
        {"headers", {{"x-amzn-RequestId", "r-denied"}}},
        {"body", R"({"__type":"com.amazon.coral.service#AccessDeniedException",)"
                 R"("message":"not authorized"})"}},
       "operation error Secrets Manager: GetSecretValue, https response error StatusCode: 400, "
       "RequestID: r-denied, api error AccessDeniedException: not authorized"},
      {{{"status", 503}, {"body", ""}},
       "operation error Secrets Manager: GetSecretValue, https response error StatusCode: 503, "
       "RequestID: "},
      {{{"status", 200}, {"body", std::string(1024 * 1024 + 10, ' ')}},
       "operation error Secrets Manager: GetSecretValue, https response error StatusCode: 200, "
       "the answer is larger than 1048576 bytes"},
  };
  AWS aws = source();
  for (const auto& c : cases) {
    server_->set_routes({{"POST /", {c.answer}}});
    auto value = aws.Get("team/db-password");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, c.want);
  }
}

TEST_F(AWSSourceTest, ConfigurationAndCredentialFailures) {
  // A load error has to come back with the "aws configuration: " context in front and its own text
  // unchanged.
  AWS broken([] {
    return corvane::Result<awsconf::Configuration>(
        std::unexpected(corvane::Error("failed to get shared config profile, ops")));
  });
  EXPECT_EQ(broken.Get("x").error().message,
            "aws configuration: failed to get shared config profile, ops");

  awsconf::Loader no_region(
      awsconf::LoaderOptions{.Env = awsconf::MapGetenv({{"AWS_ACCESS_KEY_ID", "A"},
                                                        {"AWS_SECRET_ACCESS_KEY", "S"},
                                                        {"HOME", "/nonexistent-home"},
                                                        {"AWS_EC2_METADATA_DISABLED", "true"}})});
  // With no region in the environment the loader would turn to instance metadata; this replacement
  // makes that lookup fail at once, whatever machine runs the test.
  no_region.IMDSRegion = [](const awsconf::Configuration&, std::chrono::milliseconds) {
    return corvane::Result<std::string>(std::unexpected(corvane::Error("no metadata")));
  };
  // The expected text lacks the "aws configuration: " prefix: Config succeeds without a region,
  // and the call itself fails when it needs an endpoint.
  AWS aws([&] { return no_region.Config(); });
  EXPECT_EQ(aws.Get("x").error().message,
            "operation error Secrets Manager: GetSecretValue, failed to resolve service endpoint, "
            "an AWS region is required, but was not found");
}

}  // namespace
}  // namespace rerudad::secrets
