/*
 * Runs `M2M` against a scripted transport, so no test touches the network. The tests cover how
 * host texts become token URLs, when a token is reused or minted again, and what the error texts
 * may show. The transport is shared with the credential, which lets a test read the requests sent
 * and swap the answers between calls.
 */
#include "dbxauth/m2m.h"

#include <gtest/gtest.h>

#include <deque>

namespace rerudad::dbxauth {
namespace {

using std::chrono::seconds;

class ScriptedTransport : public httpclient::Transport {
 public:
  // Must hold an answer before the first `send`. The last one is never popped, so a single entry
  // serves any number of requests.
  std::deque<httpclient::Response> answers;
  std::vector<httpclient::Request> seen;
  corvane::Result<httpclient::Response> send(const httpclient::Request& r) override {
    seen.push_back(r);
    auto a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return a;
  }
};

TEST(M2M, HostForms) {
  struct Case {
    const char* host;
    const char* token_url;  // nullptr: refused with `error`
    const char* error;
  } cases[] = {
      {"adb-1.azuredatabricks.net", "https://adb-1.azuredatabricks.net/oidc/v1/token", nullptr},
      {"HTTPS://ws.example.com:8443/some/path?x=1", "https://ws.example.com:8443/oidc/v1/token",
       nullptr},
      {"http://ws.example.com", nullptr,
       "DATABRICKS_HOST must be an https:// workspace URL, got \"http://ws.example.com\""},
      {"https://", nullptr, "DATABRICKS_HOST \"https://\" is not a workspace URL"},
      {"", nullptr,
       "Databricks auth needs DATABRICKS_HOST, DATABRICKS_CLIENT_ID and DATABRICKS_CLIENT_SECRET"},
  };
  for (const auto& c : cases) {
    auto m = M2M::Create(c.host, "id", "secret");
    if (c.token_url) {
      ASSERT_TRUE(m) << c.host << ": " << m.error().message;
      EXPECT_EQ((*m)->TokenURL, c.token_url);
    } else {
      ASSERT_FALSE(m) << c.host;
      EXPECT_EQ(m.error().message, c.error);
    }
  }
  // The host is present here, so the missing id and then the missing secret cause the refusals.
  EXPECT_FALSE(M2M::Create("ws", "", "s"));
  EXPECT_FALSE(M2M::Create("ws", "id", ""));
}

TEST(M2M, MintsWithBasicAuthAndCaches) {
  auto t = std::make_shared<ScriptedTransport>();
  t->answers = {{200, {}, R"({"access_token":"dapi1","expires_in":3600})"}};
  // The clock lambda captures `now` by reference, so time moves only when the test moves it.
  auto now = snowauth::WallTime(seconds(1'000));
  auto m = M2M::Create("ws.example.com", "sp-id", "sp-secret",
                       {.transport = t, .now = [&] { return now; }});
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Header()->front().second, "Bearer dapi1");
  now += seconds(10);
  EXPECT_EQ((*m)->Header()->front().second, "Bearer dapi1");
  // The second call came 10 seconds into a 3600 second lifetime and was answered from the cache,
  // so one request went out.
  ASSERT_EQ(t->seen.size(), 1u);
  EXPECT_EQ(t->seen[0].body, "grant_type=client_credentials&scope=all-apis");
  EXPECT_EQ(t->seen[0].basic_auth, std::make_pair(std::string("sp-id"), std::string("sp-secret")));
  (*m)->Invalidate();
  // After `Invalidate` the token can't be reused though its lifetime has hardly begun, so a second
  // request follows.
  ASSERT_TRUE((*m)->Header());
  EXPECT_EQ(t->seen.size(), 2u);
}

TEST(M2M, RefusalsNameNoTokenAndExplain) {
  auto t = std::make_shared<ScriptedTransport>();
  t->answers = {{401, {}, R"({"error":"invalid_client","access_token":"LEAK"})"}};
  auto m = M2M::Create("ws.example.com", "sp-id", "s", {.transport = t});
  ASSERT_TRUE(m);
  auto h = (*m)->Header();
  ASSERT_FALSE(h);
  // The full text is compared, which also proves that the `access_token` value in the refused body
  // is left out.
  EXPECT_EQ(h.error().message,
            "databricks token request failed (401): error=\"invalid_client\"; check "
            "DATABRICKS_CLIENT_ID and DATABRICKS_CLIENT_SECRET belong to a service principal of "
            "this workspace");
  // The failed mint left nothing to reuse, so `Header` asks again. This answer has status 200 but
  // no `access_token`, which takes the path that reports only the body's size.
  t->answers = {{200, {}, R"({"token":"LEAK"})"}};
  auto odd = (*m)->Header();
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message.find("LEAK"), std::string::npos);
  for (int s : {302, 303, 307, 403}) EXPECT_NE((*m)->Explain(s).find("sp-id"), std::string::npos);
  EXPECT_NE((*m)->Explain(401).find("/rerudad-tunnel"), std::string::npos);
  EXPECT_EQ((*m)->Explain(500), "");
}

}  // namespace
}  // namespace rerudad::dbxauth
