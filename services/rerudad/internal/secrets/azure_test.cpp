#include "secrets/azure_key_vault.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "corvane/common/clock.h"
#include "corvane/common/form_decode.h"
#include "fake_https.h"
#include "secrets/azure_identity.h"
#include "secrets/naming.h"

namespace rerudad::secrets {
namespace {

using corvane::testing::FakeHttps;
using Vars = std::map<std::string, std::string, std::less<>>;
namespace fs = std::filesystem;

const char* kTokenPath = "POST /tenant-1/oauth2/v2.0/token";
const char* kSecretPath = "GET /secrets/team--db-password";
const nlohmann::json kToken = {
    {"status", 200},
    {"body", R"({"token_type":"Bearer","expires_in":3599,"access_token":"aad-token"})"}};
const char* kVaultScope = "https://vault.azure.net/.default";
const char* kJwtBearer = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

std::map<std::string, std::string> formOf(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    const std::string_view field = body.substr(0, body.find('&'));
    body.remove_prefix(std::min(body.size(), field.size() + 1));
    const std::size_t eq = field.find('=');
    out[corvane::form_decode(field.substr(0, eq))] =
        eq == std::string_view::npos ? "" : corvane::form_decode(field.substr(eq + 1));
  }
  return out;
}

class AzureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new FakeHttps();
    char tmpl[] = "/tmp/secrets-azure-XXXXXX";
    dir_ = new fs::path(::mkdtemp(tmpl));
  }
  static void TearDownTestSuite() {
    delete server_;
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

  // A federated token file as the workload identity webhook projects it.
  static std::string tokenFile(const std::string& name, const std::string& text) {
    const fs::path path = *dir_ / name;
    std::ofstream(path, std::ios::trunc) << text;
    return path.string();
  }
  // Workload identity settings for `tenant`; each test has its own, as a route's answers are
  // handed out in turn over the fake's whole life.
  Vars workload(const std::string& tenant, const std::string& file) const {
    return {{"AZURE_TENANT_ID", tenant},
            {"AZURE_CLIENT_ID", "app-id"},
            {"AZURE_FEDERATED_TOKEN_FILE", file},
            {"AZURE_AUTHORITY_HOST", server_->base_url()}};
  }
  std::shared_ptr<AzureTokenSource> credential(Vars vars, const corvane::Clock& clock) const {
    auto made = defaultAzureCredential(awsconf::MapGetenv(std::move(vars)),
                                       {.ca_file = server_->ca_file().string()}, clock);
    EXPECT_TRUE(made) << made.error().message;
    return made ? *made : nullptr;
  }

  AzureOptions options(Vars vars) const {
    return AzureOptions{.Env = awsconf::MapGetenv(std::move(vars)),
                        .Http = {.ca_file = server_->ca_file().string()}};
  }
  Vars clientSecret() const {
    return {{"AZURE_TENANT_ID", "tenant-1"},
            {"AZURE_CLIENT_ID", "app-id"},
            {"AZURE_CLIENT_SECRET", "app-secret"},
            {"AZURE_AUTHORITY_HOST", server_->base_url()}};
  }
  std::string vault() const { return server_->base_url(); }
  int count(const std::string& method_path) const {
    int n = 0;
    for (const auto& r : server_->requests()) {
      const std::string path = r["path"];
      n += r["method"].get<std::string>() + " " + path.substr(0, path.find('?')) == method_path;
    }
    return n;
  }

  static FakeHttps* server_;
  static fs::path* dir_;
};
FakeHttps* AzureTest::server_ = nullptr;
fs::path* AzureTest::dir_ = nullptr;

TEST_F(AzureTest, ClientSecretTokenThenTheLatestVersion) {
  server_->set_routes(
      {{kTokenPath, {kToken}},
       {kSecretPath, {{{"status", 200}, {"body", R"({"value":"s3cret","id":"x"})"}}}}});
  AzureKeyVault source(vault(), {}, options(clientSecret()));
  EXPECT_EQ(source.Kind(), "azure-key-vault");
  const int tokens_before = count(kTokenPath);
  for (int i = 0; i < 2; ++i) {
    auto value = source.Get("team/db-password");
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, "s3cret");
  }
  EXPECT_EQ(count(kTokenPath) - tokens_before, 1) << "the token is reused until it expires";
  const auto reqs = server_->requests();
  const auto& get = reqs.back();
  EXPECT_EQ(get["path"], "/secrets/team--db-password?api-version=7.4");
  EXPECT_EQ(get["headers"]["Authorization"], "Bearer aad-token");
  for (const auto& r : reqs) {
    if (r["method"] == "POST") {
      EXPECT_EQ(r["body"],
                "client_id=app-id&client_secret=app-secret&grant_type=client_credentials&scope="
                "https%3A%2F%2Fvault.azure.net%2F.default");
    }
  }
}

TEST_F(AzureTest, VaultAnswersAndTheirTexts) {
  const std::string p = "Azure Key Vault " + vault();
  struct Case {
    nlohmann::json answer;
    std::string want;
  };
  auto error_body = [](const char* code) {
    return nlohmann::json{{"error", {{"code", code}, {"message", "details\nhere"}}}}.dump();
  };
  const std::vector<Case> cases = {
      {{{"status", 200}, {"body", R"({"id":"x","attributes":{}})"}},
       p + ": secret team--db-password has no value"},
      {{{"status", 401}, {"body", error_body("Unauthorized")}},
       p + " refused the Rerudad's identity reading team--db-password (HTTP 401 Unauthorized): "
           "give it the Key Vault Secrets User role on the vault"},
      {{{"status", 403}, {"body", error_body("Forbidden")}},
       p + " refused the Rerudad's identity reading team--db-password (HTTP 403 Forbidden): give "
           "it the Key Vault Secrets User role on the vault"},
      {{{"status", 404}, {"body", error_body("SecretNotFound")}},
       p + ": no secret named team--db-password (Corvane name team/db-password): SecretNotFound"},
      {{{"status", 429}, {"body", error_body("Throttled")}},
       p + ": reading team--db-password failed with HTTP 429 Throttled"},
      {{{"status", 200}, {"body", std::string(1024 * 1024 + 100, '{')}},
       p + ": the vault's answer is larger than 1 MiB"},
  };
  AzureKeyVault source(vault(), {}, options(clientSecret()));
  for (const auto& c : cases) {
    server_->set_routes({{kTokenPath, {kToken}}, {kSecretPath, {c.answer}}});
    auto value = source.Get("team/db-password");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, c.want);
  }
}

TEST_F(AzureTest, ASignInFailureIsExplainedAndTheNextGetTriesAgain) {
  // A tenant of its own: the fake hands out a route's answers in turn over its whole life.
  Vars vars = clientSecret();
  vars["AZURE_TENANT_ID"] = "tenant-retry";
  server_->set_routes(
      {{"POST /tenant-retry/oauth2/v2.0/token",
        {{{"status", 401},
          {"body", R"({"error":"invalid_client","error_description":"AADSTS7000215: Invalid )"
                   R"(client secret provided.\r\nTrace ID: 1"})"}},
         kToken}},
       {kSecretPath, {{{"status", 200}, {"body", R"({"value":"later"})"}}}}});
  AzureKeyVault source(vault(), {}, options(vars));
  auto first = source.Get("team/db-password");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message,
            "Azure Key Vault " + vault() +
                ": the Rerudad could not sign in to Azure (it uses a managed identity, workload "
                "identity, AZURE_CLIENT_ID/AZURE_TENANT_ID/AZURE_CLIENT_SECRET, or az login): "
                "DefaultAzureCredential: failed to acquire a token: EnvironmentCredential: "
                "ClientSecretCredential authentication failed: HTTP 401 invalid_client: "
                "AADSTS7000215: Invalid client secret provided. Trace ID: 1");
  auto second = source.Get("team/db-password");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "later");
}

TEST_F(AzureTest, AppServiceManagedIdentity) {
  server_->set_routes(
      {{"GET /msi/token",
        {{{"status", 200}, {"body", R"({"access_token":"msi-token","expires_on":"4102444800"})"}}}},
       {kSecretPath, {{{"status", 200}, {"body", R"({"value":"from-msi"})"}}}}});
  AzureKeyVault source(vault(), {},
                       options({{"IDENTITY_ENDPOINT", server_->base_url() + "/msi/token"},
                                {"IDENTITY_HEADER", "id-header"},
                                {"AZURE_CLIENT_ID", "user-assigned"}}));
  auto value = source.Get("team/db-password");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, "from-msi");
  for (const auto& r : server_->requests()) {
    if (std::string(r["path"]).starts_with("/msi/token")) {
      EXPECT_EQ(r["path"],
                "/msi/token?api-version=2019-08-01&resource=https%3A%2F%2Fvault.azure.net&"
                "client_id=user-assigned");
      EXPECT_EQ(r["headers"]["X-IDENTITY-HEADER"], "id-header");
    }
  }
}

TEST_F(AzureTest, InstanceMetadataIdentityAndAMachineWithoutOne) {
  FakeHttps imds(/*tls=*/false);
  ASSERT_TRUE(imds.ok()) << imds.error();
  imds.set_routes(
      {{"GET /metadata/identity/oauth2/token",
        {{{"status", 200}, {"body", R"({"access_token":"imds-token","expires_in":"3600"})"}}}}});
  server_->set_routes({{kSecretPath, {{{"status", 200}, {"body", R"({"value":"from-imds"})"}}}}});
  AzureKeyVault source(vault(), {},
                       options({{"AZURE_POD_IDENTITY_AUTHORITY_HOST", imds.base_url()}}));
  auto value = source.Get("team/db-password");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, "from-imds");
  EXPECT_EQ(imds.requests().at(0)["headers"]["Metadata"], "true");
  EXPECT_EQ(server_->requests().back()["headers"]["Authorization"], "Bearer imds-token");

  AzureKeyVault nowhere(vault(), {},
                        options({{"AZURE_POD_IDENTITY_AUTHORITY_HOST", "http://127.0.0.1:1"}}));
  auto none = nowhere.Get("team/db-password");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with(
      "Azure Key Vault " + vault() +
      ": the Rerudad could not sign in to Azure (it uses a "
      "managed identity, workload identity, AZURE_CLIENT_ID/AZURE_TENANT_ID/AZURE_CLIENT_SECRET, "
      "or az login): DefaultAzureCredential: failed to acquire a token: "
      "ManagedIdentityCredential: no managed identity endpoint answered: "))
      << none.error().message;
}

TEST_F(AzureTest, WorkloadIdentityReadsTheTokenFileAgainForEveryToken) {
  const std::string route = "POST /tenant-wi/oauth2/v2.0/token";
  server_->set_routes(
      {{route,
        {{{"status", 200}, {"body", R"({"access_token":"wi-token-1","expires_in":3600})"}},
         {{"status", 200}, {"body", R"({"access_token":"wi-token-2","expires_in":3600})"}}}}});
  const std::string file = tokenFile("rotating", "\n  assertion-one\n");
  corvane::ManualClock clock;
  auto tokens = credential(workload("tenant-wi", file), clock);
  ASSERT_TRUE(tokens);
  const std::size_t before = server_->requests().size();

  EXPECT_EQ(tokens->Token(kVaultScope).value_or("(failed)"), "wi-token-1");
  tokenFile("rotating", "assertion-two\n");
  clock.advance(std::chrono::minutes(50));
  EXPECT_EQ(tokens->Token(kVaultScope).value_or("(failed)"), "wi-token-1")
      << "kept until 5 minutes before it expires";
  clock.advance(std::chrono::minutes(6));
  EXPECT_EQ(tokens->Token(kVaultScope).value_or("(failed)"), "wi-token-2");

  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size() - before, 2u);
  const std::map<std::string, std::string> first = {{"client_id", "app-id"},
                                                    {"client_assertion_type", kJwtBearer},
                                                    {"client_assertion", "assertion-one"},
                                                    {"grant_type", "client_credentials"},
                                                    {"scope", kVaultScope}};
  std::map<std::string, std::string> second = first;
  second["client_assertion"] = "assertion-two";
  for (const auto& [r, want] :
       {std::pair{reqs[before], first}, std::pair{reqs[before + 1], second}}) {
    EXPECT_EQ(r["method"].get<std::string>() + " " + r["path"].get<std::string>(), route);
    EXPECT_EQ(r["headers"]["Content-Type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(formOf(r["body"].get<std::string>()), want);
  }
}

TEST_F(AzureTest, WorkloadIdentityFailuresNameTheFileButNeverTheAssertion) {
  const std::string p = "Azure Key Vault " + vault() +
                        ": the Rerudad could not sign in to Azure (it uses a managed identity, "
                        "workload identity, AZURE_CLIENT_ID/AZURE_TENANT_ID/AZURE_CLIENT_SECRET, "
                        "or az login): DefaultAzureCredential: failed to acquire a token: ";
  const std::string missing = (*dir_ / "not-projected").string();
  const std::string blank = tokenFile("blank", " \n\t\n");
  const std::string good = tokenFile("good", "assertion-secret-jwt\n");
  struct Case {
    std::string tenant, file;
    nlohmann::json answer;  // null: no token request may be made
    std::string want;
  };
  const std::vector<Case> cases = {
      {"tenant-wi-missing", missing, nullptr,
       p + "WorkloadIdentityCredential: AZURE_FEDERATED_TOKEN_FILE: cannot open " + missing +
           ": No such file or directory"},
      {"tenant-wi-blank", blank, nullptr,
       p + "WorkloadIdentityCredential: AZURE_FEDERATED_TOKEN_FILE " + blank + " is empty"},
      {"tenant-wi-refused",
       good,
       {{"status", 400},
        {"body", R"({"error":"invalid_client","error_description":"AADSTS70021: No matching )"
                 R"(federated identity record found for presented assertion."})"}},
       p + "WorkloadIdentityCredential authentication failed: HTTP 400 invalid_client: "
           "AADSTS70021: No matching federated identity record found for presented assertion."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tenant);
    const std::string route = "POST /" + c.tenant + "/oauth2/v2.0/token";
    if (!c.answer.is_null()) server_->set_routes({{route, {c.answer}}});
    const int asked = count(route);
    AzureKeyVault source(vault(), {}, options(workload(c.tenant, c.file)));
    auto value = source.Get("team/db-password");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, c.want);
    EXPECT_EQ(value.error().message.find("assertion-secret-jwt"), std::string::npos);
    EXPECT_EQ(count(route) - asked, c.answer.is_null() ? 0 : 1);
  }
}

TEST_F(AzureTest, TheChainPrefersClientSecretThenWorkloadThenManagedIdentity) {
  const std::string file = tokenFile("chain", "assertion-chain");
  const Vars managed = {{"IDENTITY_ENDPOINT", server_->base_url() + "/msi/token"},
                        {"IDENTITY_HEADER", "id-header"}};
  struct Case {
    const char* name;
    Vars vars;
    std::string want;  // the token request's method and path, then the proof it carried
  };
  Vars both = workload("tenant-chain", file);
  both["AZURE_CLIENT_SECRET"] = "app-secret";
  Vars no_tenant = workload("tenant-chain", file);
  no_tenant.erase("AZURE_TENANT_ID");
  const std::vector<Case> cases = {
      {"secret and token file", both,
       "POST /tenant-chain/oauth2/v2.0/token client_secret=app-secret"},
      {"token file", workload("tenant-chain", file),
       "POST /tenant-chain/oauth2/v2.0/token client_assertion=assertion-chain"},
      {"token file without a tenant", no_tenant, "GET /msi/token"},
  };
  server_->set_routes(
      {{"POST /tenant-chain/oauth2/v2.0/token", {kToken}},
       {"GET /msi/token",
        {{{"status", 200}, {"body", R"({"access_token":"msi","expires_in":60})"}}}}});
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.vars.insert(managed.begin(), managed.end());
    auto tokens = credential(c.vars, corvane::system_clock());
    ASSERT_TRUE(tokens);
    ASSERT_TRUE(tokens->Token(kVaultScope));
    const nlohmann::json r = server_->requests().back();
    std::string got = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
    got = got.substr(0, got.find('?'));
    const auto form = formOf(r["body"].get<std::string>());
    for (const char* proof : {"client_secret", "client_assertion"}) {
      if (form.contains(proof)) got += std::string(" ") + proof + "=" + form.at(proof);
    }
    EXPECT_EQ(got, c.want);
  }
}

class FixedClient final : public KeyVaultClient {
 public:
  std::expected<std::optional<std::string>, AzureError> getSecret(std::string_view name,
                                                                  std::string_view) override {
    return std::optional<std::string>("value of " + std::string(name));
  }
};

TEST_F(AzureTest, AFailedConnectionIsNotKeptAndASuccessfulOneIs) {
  int connects = 0;
  AzureKeyVault source("https://corp.vault.azure.net",
                       [&](std::string_view) -> corvane::Result<std::shared_ptr<KeyVaultClient>> {
                         if (++connects == 1) return corvane::fail("Azure credential: no identity");
                         return std::make_shared<FixedClient>();
                       });
  auto first = source.Get("a");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message,
            "Azure Key Vault https://corp.vault.azure.net: Azure credential: no identity");
  EXPECT_EQ(source.Get("a").value(), "value of a");
  EXPECT_EQ(source.Get("b/c").value(), "value of b--c");
  EXPECT_EQ(connects, 2);
}

TEST_F(AzureTest, ConcurrentFirstGetsConnectOnce) {
  std::atomic<int> connects = 0;
  AzureKeyVault source("https://corp.vault.azure.net",
                       [&](std::string_view) -> corvane::Result<std::shared_ptr<KeyVaultClient>> {
                         ++connects;
                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                         return std::make_shared<FixedClient>();
                       });
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] { ok += source.Get("a").has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(connects, 1);
}

TEST_F(AzureTest, BadNamesAndSettingsAskNothing) {
  const std::size_t before = server_->requests().size();
  AzureKeyVault source(vault(), {}, options(clientSecret()));
  auto bad = source.Get("my_secret");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsInvalidSecretName(bad.error()));

  Vars odd = clientSecret();
  odd["AZURE_TENANT_ID"] = "../evil";
  AzureKeyVault traversal(vault(), {}, options(odd));
  auto refused = traversal.Get("a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Azure Key Vault " + vault() +
                ": Azure credential: AZURE_TENANT_ID ../evil is not a tenant id (letters, "
                "digits, '-' and '.')");
  EXPECT_FALSE(IsInvalidSecretName(refused.error()));
  EXPECT_EQ(server_->requests().size(), before);
}

}  // namespace
}  // namespace rerudad::secrets
