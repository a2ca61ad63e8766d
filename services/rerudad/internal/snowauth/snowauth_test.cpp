#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane/common/encoding.h"
#include "corvane/testing/temp_dir.h"
#include "snowauth/key_pair.h"

namespace rerudad::snowauth {
namespace {

using std::chrono::seconds;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Keys made once per test run with the openssl tool, in a directory that goes with the process.
struct Keys {
  corvane::testing::TempDir temp{"snowauth-keys"};
  const std::filesystem::path& dir = temp.path();
  std::string rsa_pkcs8, rsa_pkcs1, rsa_encrypted, ec;
  Keys() {
    const std::string d = dir.string();
    std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
                 "/k8.pem 2>/dev/null && openssl rsa -in " + d + "/k8.pem -traditional -out " + d +
                 "/k1.pem 2>/dev/null && openssl pkcs8 -topk8 -in " + d +
                 "/k8.pem -v2 aes-256-cbc -passout pass:hunter2 -out " + d +
                 "/enc.pem 2>/dev/null && openssl genpkey -algorithm EC -pkeyopt "
                 "ec_paramgen_curve:P-256 -out " +
                 d + "/ec.pem 2>/dev/null && openssl pkey -in " + d + "/k8.pem -pubout -out " + d +
                 "/pub.pem 2>/dev/null")
                    .c_str());
    rsa_pkcs8 = slurp("k8.pem");
    rsa_pkcs1 = slurp("k1.pem");
    rsa_encrypted = slurp("enc.pem");
    ec = slurp("ec.pem");
  }
  std::string slurp(const std::string& name) const {
    std::ifstream in(dir / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};
const Keys& keys() {
  static Keys k;
  return k;
}

class ScriptedTransport : public httpclient::Transport {
 public:
  std::deque<corvane::Result<httpclient::Response>> answers;
  std::vector<httpclient::Request> seen;
  corvane::Result<httpclient::Response> send(const httpclient::Request& r) override {
    seen.push_back(r);
    if (answers.empty()) return corvane::fail("no answer scripted");
    auto a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return a;
  }
};

httpclient::Response ok(std::string body) { return {200, {}, std::move(body)}; }

TEST(AccountForms, IdentifierHostAndJwtAccount) {
  struct Case {
    const char* given;
    const char* identifier;
    const char* host;
    const char* jwt;
  } cases[] = {
      {"Org-Acct_1", "Org-Acct_1", "org-acct-1", "ORG-ACCT_1"},
      {"  xy12345.eu-west-1 ", "xy12345.eu-west-1", "xy12345.eu-west-1", "XY12345"},
      {"https://Org-Acct_1.SnowflakeComputing.com/console/login", "Org-Acct_1", "org-acct-1",
       "ORG-ACCT_1"},
      {"org-acct.snowflakecomputing.com", "org-acct", "org-acct", "ORG-ACCT"},
      {"acme.Global", "acme.Global", "acme.global", "ACME.GLOBAL"},
      {"a.b://x", "a.b:", "a.b:", "A"},  // the part before :// has a dot: not a scheme
  };
  for (const auto& c : cases) {
    const std::string id = accountIdentifier(c.given, kDefaultAccountDomain);
    EXPECT_EQ(id, c.identifier) << c.given;
    EXPECT_EQ(accountHost(id), c.host) << c.given;
    EXPECT_EQ(jwtAccount(id), c.jwt) << c.given;
  }
}

TEST(PrivateKey, FormsAndRefusals) {
  const auto& k = keys();
  EXPECT_TRUE(ParsePrivateKey(k.rsa_pkcs8, ""));
  EXPECT_TRUE(ParsePrivateKey(k.rsa_pkcs1, ""));
  EXPECT_TRUE(ParsePrivateKey(k.rsa_encrypted, "hunter2"));
  struct Case {
    std::string pem, pass, error_start;
  } cases[] = {
      {"nothing here", "", "SNOWFLAKE_PRIVATE_KEY_FILE holds no PEM block"},
      {k.rsa_encrypted, "", "the private key is encrypted; set SNOWFLAKE_PRIVATE_KEY_PASSPHRASE"},
      {k.rsa_encrypted, "wrong", "parse private key: "},
      {k.ec, "", "snowflake key-pair auth needs an RSA private key"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "",
       "unsupported PEM block \"CERTIFICATE\""},
      {"-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n", "",
       "parse private key: "},
  };
  for (const auto& c : cases) {
    auto r = ParsePrivateKey(c.pem, c.pass);
    ASSERT_FALSE(r) << c.error_start;
    EXPECT_TRUE(r.error().message.starts_with(c.error_start)) << r.error().message;
  }
}

TEST(KeyPair, CreateRefusals) {
  const auto& k = keys();
  auto no_user = KeyPair::Create("acct", "", k.rsa_pkcs8, "", "https://svc.example.com");
  ASSERT_FALSE(no_user);
  EXPECT_EQ(no_user.error().message, "key-pair auth needs SNOWFLAKE_ACCOUNT and SNOWFLAKE_USER");
  auto no_host = KeyPair::Create("acct", "bob", k.rsa_pkcs8, "", "not a url");
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().message, "CORVANE_ENDPOINT \"not a url\" has no host");
  auto with_password = KeyPair::Create("acct", "bob", k.rsa_pkcs8, "", "https://u:hunter2@/x");
  ASSERT_FALSE(with_password);
  EXPECT_EQ(with_password.error().message, "CORVANE_ENDPOINT \"https://u:xxxxx@/x\" has no host");
}

TEST(KeyPair, JwtVerifiesWithPyJwt) {
  const auto& k = keys();
  auto kp = KeyPair::Create("xy12345.eu-west-1", "alice", k.rsa_pkcs8, "",
                            "https://corvane.example.com:8443/base");
  ASSERT_TRUE(kp) << kp.error().message;
  EXPECT_EQ((*kp)->TokenURL, "https://xy12345.eu-west-1.snowflakecomputing.com/oauth/token");
  EXPECT_EQ((*kp)->scope(), "corvane.example.com");
  EXPECT_TRUE((*kp)->fingerprint().starts_with("SHA256:"));
  const WallTime t = WallTime(seconds(1'700'000'000));
  auto jwt = (*kp)->signJWT(t);
  ASSERT_TRUE(jwt) << jwt.error().message;
  EXPECT_EQ(jwt->substr(0, jwt->find('.')),
            corvane::encoding::base64url_encode(R"({"alg":"RS256","typ":"JWT"})"));
  const std::string py = "import jwt,json,sys; pub=open('" + (k.dir / "pub.pem").string() +
                         "').read(); c=jwt.decode(sys.argv[1], pub, algorithms=['RS256'], "
                         "options={'verify_exp': False}); print(json.dumps(c, sort_keys=True))";
  const std::string out = run("/usr/bin/python3 -c \"" + py + "\" " + *jwt);
  const std::string want = "{\"exp\": 1700003540, \"iat\": 1700000000, \"iss\": \"XY12345.ALICE." +
                           (*kp)->fingerprint() + "\", \"sub\": \"XY12345.ALICE\"}\n";
  EXPECT_EQ(out, want);
  // The claims keep their order: exp, iat, iss, sub.
  const auto claims = corvane::encoding::base64url_decode(
      jwt->substr(jwt->find('.') + 1, jwt->rfind('.') - jwt->find('.') - 1));
  ASSERT_TRUE(claims);
  EXPECT_TRUE(claims->starts_with("{\"exp\":1700003540,\"iat\":1700000000,\"iss\":")) << *claims;
}

TEST(KeyPair, FingerprintMatchesOpenssl) {
  const auto& k = keys();
  auto kp = KeyPair::Create("a", "b", k.rsa_pkcs8, "", "https://h");
  ASSERT_TRUE(kp);
  const std::string ref = run("openssl pkey -in " + (k.dir / "k8.pem").string() +
                              " -pubout -outform DER 2>/dev/null | openssl dgst -sha256 -binary | "
                              "base64 -w0");
  EXPECT_EQ((*kp)->fingerprint(), "SHA256:" + ref);
}

TEST(ExchangeAnswer, Lifetimes) {
  const WallTime now = WallTime(seconds(1'700'000'000));
  auto bare_jwt = [](long long exp) {
    return "eyJhbGciOiJub25lIn0." +
           corvane::encoding::base64url_encode("{\"exp\":" + std::to_string(exp) + "}") + ".sig";
  };
  struct Case {
    std::string body;
    long long lifetime;
  } cases[] = {
      {R"({"access_token":"t","expires_in":3600})", 3600},
      {R"({"access_token":"t","expires_in":0})", 3000},
      {R"({"access_token":"t"})", 3000},
      {"  " + bare_jwt(1'700'000'600) + "\n", 600},
      {bare_jwt(1'600'000'000), 180},
      {"opaque-token", 3000},
  };
  for (const auto& c : cases) {
    auto r = parseExchangeAnswer(c.body, now);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->lifetime.count(), c.lifetime) << c.body;
  }
  for (const char* bad : {R"({"access_token":""})", R"({"access_token":7})",
                          R"({"access_token":"t","expires_in":1.5})", "{oops"}) {
    auto r = parseExchangeAnswer(bad, now);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("snowflake token exchange: unexpected response"));
  }
  EXPECT_EQ(parseExchangeAnswer(" \n", now).error().message,
            "snowflake token exchange: empty response");
}

TEST(TokenCache, ReuseWindows) {
  EXPECT_EQ(TokenCache::reuseWindow(seconds(3600)), seconds(30));
  EXPECT_EQ(TokenCache::reuseWindow(seconds(150)), seconds(30));
  EXPECT_EQ(TokenCache::reuseWindow(seconds(140)), seconds(20));
  EXPECT_LT(TokenCache::reuseWindow(seconds(90)).count(), 0);
}

class KeyPairHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    transport = std::make_shared<ScriptedTransport>();
    auto kp = KeyPair::Create("acct", "bob", keys().rsa_pkcs8, "", "https://svc.example.com",
                              {.transport = transport, .now = [this] { return now; }});
    ASSERT_TRUE(kp) << kp.error().message;
    cred = std::move(*kp);
  }
  std::shared_ptr<ScriptedTransport> transport;
  std::unique_ptr<KeyPair> cred;
  WallTime now = WallTime(seconds(1'700'000'000));
};

TEST_F(KeyPairHeader, ReusesWithinTheWindowAndAfterInvalidateFetchesAgain) {
  transport->answers = {ok(R"({"access_token":"tok1","expires_in":3600})"),
                        ok(R"({"access_token":"tok2","expires_in":3600})")};
  auto h = cred->Header();
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(*h, (HeaderSet{{"Authorization", "Snowflake Token=\"tok1\""}}));
  now += seconds(29);
  EXPECT_EQ(cred->Header()->front().second, "Snowflake Token=\"tok1\"");
  EXPECT_EQ(transport->seen.size(), 1u);
  cred->Invalidate();
  EXPECT_EQ(cred->Header()->front().second, "Snowflake Token=\"tok2\"");
  EXPECT_EQ(transport->seen.size(), 2u);
  const auto& req = transport->seen.front();
  EXPECT_EQ(req.url, "https://acct.snowflakecomputing.com/oauth/token");
  EXPECT_TRUE(req.body.starts_with("assertion=ey")) << req.body;
  EXPECT_NE(req.body.find("&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"
                          "&scope=svc.example.com"),
            std::string::npos)
      << req.body;
}

TEST_F(KeyPairHeader, ShortLivedTokensAreFetchedOnEveryDial) {
  transport->answers = {ok(R"({"access_token":"short","expires_in":90})")};
  ASSERT_TRUE(cred->Header());
  ASSERT_TRUE(cred->Header());
  EXPECT_EQ(transport->seen.size(), 2u);
}

TEST_F(KeyPairHeader, FailuresKeepTheCacheAndNeverCarryTheBody) {
  transport->answers = {ok(R"({"access_token":"good","expires_in":3600})")};
  ASSERT_TRUE(cred->Header());
  cred->Invalidate();
  transport->answers = {httpclient::Response{
      400,
      {},
      R"({"error":"invalid_grant","access_token":"LEAKED-TOKEN","message":"JWT expired"})"}};
  auto h = cred->Header();
  ASSERT_FALSE(h);
  EXPECT_EQ(
      h.error().message,
      "snowflake token exchange failed (400): error=\"invalid_grant\"; message=\"JWT expired\"");
  EXPECT_EQ(h.error().message.find("LEAKED"), std::string::npos);
  transport->answers = {corvane::fail("Couldn't connect to server")};
  EXPECT_EQ(cred->Header().error().message, "snowflake token exchange: Couldn't connect to server");
  transport->answers = {ok("{\"access_token\":\"LEAKED\",\"expires_in\":\"soon\"}")};
  auto bad = cred->Header();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.find("LEAKED"), std::string::npos) << bad.error().message;
}

TEST(Pat, HeaderQuotesTheToken) {
  PAT pat("abc");
  EXPECT_EQ(pat.Header()->front().second, "Snowflake Token=\"abc\"");
  None none;
  EXPECT_TRUE(none.Header()->empty());
}

}  // namespace
}  // namespace rerudad::snowauth
