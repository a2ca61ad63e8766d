#include "httpclient/http_client.h"

#include <gtest/gtest.h>

#include "fake_https.h"

namespace rerudad::httpclient {
namespace {

using corvane::testing::FakeHttps;

class CurlTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeHttps(); }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }
  CurlTransport trusting() {
    return CurlTransport(
        {.timeout = std::chrono::seconds(10), .ca_file = server_->ca_file().string()});
  }
  static FakeHttps* server_;
};
FakeHttps* CurlTransportTest::server_ = nullptr;

TEST_F(CurlTransportTest, PostsFormWithBasicAuthAndReadsAnswer) {
  server_->set_routes({{"POST /token", {{{"status", 201}, {"body", "{\"ok\":true}"}}}}});
  auto r = trusting().send(
      {.url = server_->base_url() + "/token",
       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
       .body = FormEncode({{"grant_type", "client_credentials"}, {"scope", "all apis"}}),
       .basic_auth = std::make_pair("id", "s3cret")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"ok\":true}");
  const auto reqs = server_->requests();
  ASSERT_FALSE(reqs.empty());
  const auto& last = reqs.back();
  EXPECT_EQ(last["body"], "grant_type=client_credentials&scope=all+apis");
  EXPECT_EQ(last["headers"]["Authorization"], "Basic aWQ6czNjcmV0");
  EXPECT_FALSE(last["headers"].contains("Expect"));
}

TEST_F(CurlTransportTest, RefusesAnUntrustedCertificate) {
  CurlTransport wrong_ca({.ca_file = server_->other_ca_file().string()});
  auto r = wrong_ca.send({.url = server_->base_url() + "/token"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
}

TEST_F(CurlTransportTest, RefusesAHostTheCertificateDoesNotName) {
  // The certificate names 127.0.0.1 and localhost; 127.0.0.2 reaches the same server but is
  // not named by it.
  auto r = trusting().send({.url = "https://127.0.0.2:" + std::to_string(server_->port()) + "/x"});
  ASSERT_FALSE(r);
}

TEST_F(CurlTransportTest, DoesNotFollowRedirects) {
  server_->set_routes(
      {{"POST /token", {{{"status", 307}, {"headers", {{"Location", "/elsewhere"}}}}}},
       {"POST /elsewhere", {{{"status", 200}, {"body", "followed"}}}}});
  auto r = trusting().send({.url = server_->base_url() + "/token", .body = "secret=1"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 307);
  for (const auto& req : server_->requests()) EXPECT_NE(req["path"], "/elsewhere");
}

TEST_F(CurlTransportTest, KeepsAtMostTheBodyLimit) {
  server_->set_routes({{"GET /big", {{{"status", 200}, {"body", std::string(200'000, 'x')}}}}});
  CurlTransport t({.max_body = 65536, .ca_file = server_->ca_file().string()});
  auto r = t.send({.method = "GET", .url = server_->base_url() + "/big"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 65536u);
}

TEST_F(CurlTransportTest, TimesOut) {
  server_->set_routes({{"GET /slow", {{{"status", 200}, {"delay", 3}}}}});
  CurlTransport t(
      {.timeout = std::chrono::milliseconds(300), .ca_file = server_->ca_file().string()});
  auto r = t.send({.method = "GET", .url = server_->base_url() + "/slow"});
  EXPECT_FALSE(r);
}

TEST(CurlTransport, RefusesHeaderInjection) {
  CurlTransport t;
  auto r = t.send({.url = "https://127.0.0.1:9/", .headers = {{"X-A", "v\r\nX-Evil: 1"}}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("X-A"), std::string::npos);
}

TEST(FormEncode, EscapesLikeAFormDoes) {
  EXPECT_EQ(QueryEscape("a b+c/d=e&f~g.h_i-j"), "a+b%2Bc%2Fd%3De%26f~g.h_i-j");
  EXPECT_EQ(FormEncode({{"assertion", "x.y.z"},
                        {"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}}),
            "assertion=x.y.z&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer");
}

TEST(PathEscape, KeepsOnlyUnreservedBytesAndOptionallyTheSlash) {
  EXPECT_EQ(PathEscape("my proj/a+b~c.d_e-f\xc3\xa9"), "my%20proj%2Fa%2Bb~c.d_e-f%C3%A9");
  EXPECT_EQ(PathEscape("/bucket/a b", true), "/bucket/a%20b");
}

}  // namespace
}  // namespace rerudad::httpclient
