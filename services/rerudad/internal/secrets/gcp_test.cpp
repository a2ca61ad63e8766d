#include "secrets/gcp_secret_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "corvane/common/encoding.h"
#include "fake_https.h"
#include "secrets/naming.h"

namespace rerudad::secrets {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FakeHttps;
using Vars = std::map<std::string, std::string, std::less<>>;

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const char* kAccess = "GET /v1/projects/proj-1/secrets/team--db_pw/versions/latest:access";
const char* kResource = "projects/proj-1/secrets/team--db_pw/versions/latest";
const nlohmann::json kToken = {
    {"status", 200},
    {"body", R"({"access_token":"ya29.token","expires_in":3599,"token_type":"Bearer"})"}};

nlohmann::json payload(std::string_view bytes) {
  return {{"status", 200},
          {"body", nlohmann::json{{"name", kResource},
                                  {"payload", {{"data", corvane::encoding::base64_encode(bytes)}}}}
                       .dump()}};
}

// The fields of a form-encoded body, decoded, in their order.
std::vector<std::pair<std::string, std::string>> formFields(const std::string& body) {
  auto decode = [](std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '+') {
        out += ' ';
      } else if (v[i] == '%' && i + 2 < v.size()) {
        out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += v[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> fields;
  std::string_view rest = body;
  while (!rest.empty()) {
    const std::string_view field = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), field.size() + 1));
    const std::size_t eq = field.find('=');
    fields.emplace_back(decode(field.substr(0, eq)),
                        eq == std::string_view::npos ? "" : decode(field.substr(eq + 1)));
  }
  return fields;
}

// Secrets of the user credentials, with bytes a form must escape; none may reach an error text.
const std::string kClientSecret = "GOCSPX-s3cret/+=";
const std::string kRefreshToken = "1//0g-refresh&token=x";

class GCPTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new FakeHttps();
    char tmpl[] = "/tmp/secrets-gcp-XXXXXX";
    dir_ = new fs::path(::mkdtemp(tmpl));
    // A throw-away service-account key, as the console would hand it out.
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
        (*dir_ / "key.pem").string() + " 2>/dev/null && openssl pkey -in " +
        (*dir_ / "key.pem").string() + " -pubout -out " + (*dir_ / "pub.pem").string());
  }
  static void TearDownTestSuite() {
    delete server_;
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << server_->error();
    ASSERT_TRUE(fs::exists(*dir_ / "pub.pem"));
  }

  // Writes a key file whose token_uri is the fake; `project` may be empty; `pem` replaces the
  // throw-away key.
  std::string keyFile(const std::string& project, const std::string& pem = "") const {
    nlohmann::json j = {{"type", "service_account"},
                        {"private_key_id", "kid-1"},
                        {"private_key", pem.empty() ? slurp(*dir_ / "key.pem") : pem},
                        {"client_email", "rerudad@proj-1.iam.gserviceaccount.com"},
                        {"token_uri", server_->base_url() + "/token"}};
    if (!project.empty()) j["project_id"] = project;
    const fs::path p = *dir_ / ("sa-" + project + ".json");
    std::ofstream(p) << j.dump();
    return p.string();
  }
  // User credentials as gcloud auth application-default login writes them, with the fake as
  // token_uri; a null in `changes` drops that field.
  std::string userJson(const nlohmann::json& changes = {}) const {
    nlohmann::json j = {{"type", "authorized_user"},
                        {"client_id", "cid-1.apps.googleusercontent.com"},
                        {"client_secret", kClientSecret},
                        {"refresh_token", kRefreshToken},
                        {"token_uri", server_->base_url() + "/token"}};
    for (const auto& [k, v] : changes.items()) {
      if (v.is_null()) {
        j.erase(k);
      } else {
        j[k] = v;
      }
    }
    return j.dump();
  }
  // Writes `userJson(changes)` to `where`, making its directory.
  std::string userFile(const fs::path& where, const nlohmann::json& changes = {}) const {
    fs::create_directories(where.parent_path());
    std::ofstream(where) << userJson(changes);
    return where.string();
  }
  GoogleOptions options(Vars vars) const {
    return GoogleOptions{.Env = awsconf::MapGetenv(std::move(vars)),
                         .Http = {.ca_file = server_->ca_file().string()}};
  }
  GCPSecretManager source(const std::string& project = "") const {
    return GCPSecretManager(project, server_->base_url() + "/", {},
                            options({{"GOOGLE_APPLICATION_CREDENTIALS", keyFile("proj-1")}}));
  }

  static FakeHttps* server_;
  static fs::path* dir_;
};
FakeHttps* GCPTest::server_ = nullptr;
fs::path* GCPTest::dir_ = nullptr;

TEST_F(GCPTest, ServiceAccountAssertionVerifiesAndTheSecretIsRead) {
  server_->set_routes({{"POST /token", {kToken}}, {kAccess, {payload("hunter2 ✓")}}});
  GCPSecretManager gcp = source();
  EXPECT_EQ(gcp.Kind(), "gcp-secret-manager");
  auto value = gcp.Get("team/db_pw");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, "hunter2 ✓");

  const auto reqs = server_->requests();
  std::string assertion;
  for (const auto& r : reqs) {
    const std::string body = r["body"];
    if (r["path"] == "/token" && body.find("assertion=") != std::string::npos) {
      EXPECT_TRUE(body.starts_with(
          "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="));
      assertion = body.substr(body.find("assertion=") + 10);
    }
  }
  ASSERT_FALSE(assertion.empty());
  EXPECT_EQ(reqs.back()["headers"]["Authorization"], "Bearer ya29.token");

  const fs::path jwt_file = *dir_ / "assertion.jwt";
  std::ofstream(jwt_file) << assertion;
  const std::string out = run("/usr/bin/python3 " + std::string(SECRETS_TESTDATA) +
                              "/verify_jwt.py " + (*dir_ / "pub.pem").string() + " " +
                              server_->base_url() + "/token < " + jwt_file.string());
  const auto verified = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(verified.is_object()) << "python3-jwt refused the assertion: " << out;
  EXPECT_EQ(verified["header"]["alg"], "RS256");
  EXPECT_EQ(verified["header"]["kid"], "kid-1");
  const auto& claims = verified["claims"];
  EXPECT_EQ(claims["iss"], "rerudad@proj-1.iam.gserviceaccount.com");
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/cloud-platform");
  EXPECT_EQ(claims["exp"].get<long long>() - claims["iat"].get<long long>(), 3600);
}

TEST_F(GCPTest, AnswersAndTheirTexts) {
  const std::string store = "Google Secret Manager";
  const std::string refused =
      store + " refused the Rerudad's identity reading " + kResource +
      ": give it the Secret Manager Secret Accessor role (Google gives the same answer for a "
      "secret that does not exist when the role is granted on individual secrets rather than the "
      "project; a GCE VM also needs the cloud-platform access scope) (";
  auto google_error = [](int code, const char* status, const char* message) {
    return nlohmann::json{{"error", {{"code", code}, {"message", message}, {"status", status}}}}
        .dump();
  };
  struct Case {
    nlohmann::json answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {payload("\xff\xfe\x00binary"), store + ": " + kResource + " is binary, not text"},
      {{{"status", 200}, {"body", R"({"payload":{"data":"aGVsbG8"}})"}},
       store + ": unreadable payload for " + kResource + ": illegal base64 data"},
      {{{"status", 200},
        {"body", R"({"payload":{"data":")" + std::string(1024 * 1024, 'A') + "\"}}"}},
       store + ": unreadable answer for " + kResource +
           ": the answer is larger than 1 MiB or not JSON"},
      {{{"status", 403},
        {"body", google_error(403, "PERMISSION_DENIED",
                              "Permission 'secretmanager.versions.access'\n  denied")}},
       refused + "HTTP 403 PERMISSION_DENIED: Permission 'secretmanager.versions.access' denied)"},
      {{{"status", 401}, {"body", "<html>no</html>"}}, refused + "HTTP 401)"},
      {{{"status", 404}, {"body", google_error(404, "NOT_FOUND", "Secret not found")}},
       store + ": no secret " + kResource +
           " (Corvane name team/db_pw), or it has no enabled version"},
      {{{"status", 500}, {"body", google_error(500, "INTERNAL", "boom")}},
       store + ": reading " + kResource + " failed (HTTP 500 INTERNAL: boom)"},
      {{{"status", 503}, {"body", google_error(503, "", "ignored without a status")}},
       store + ": reading " + kResource + " failed (HTTP 503)"},
  };
  GCPSecretManager gcp = source();
  for (const auto& c : cases) {
    server_->set_routes({{"POST /token", {kToken}}, {kAccess, {c.answer}}});
    auto value = gcp.Get("team/db_pw");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, c.want);
  }
}

TEST_F(GCPTest, ATokenFailureIsExplained) {
  const std::string prefix =
      "Google Secret Manager: the Rerudad could not get a Google token for its identity: "
      "oauth2: cannot fetch token: HTTP 400 invalid_grant: ";
  struct Case {
    std::string credentials, description;
  };
  const std::vector<Case> cases = {
      {keyFile("proj-1"), "Invalid JWT Signature."},
      {userFile(*dir_ / "refused" / "adc.json", {{"quota_project_id", "proj-1"}}),
       "Token has been expired or revoked."},
  };
  for (const auto& c : cases) {
    server_->set_routes({{"POST /token",
                          {{{"status", 400},
                            {"body", nlohmann::json{{"error", "invalid_grant"},
                                                    {"error_description", c.description}}
                                         .dump()}}}}});
    GCPSecretManager gcp("", server_->base_url(), {},
                         options({{"GOOGLE_APPLICATION_CREDENTIALS", c.credentials}}));
    auto value = gcp.Get("team/db_pw");
    ASSERT_FALSE(value) << c.credentials;
    EXPECT_EQ(value.error().message, prefix + c.description);
    EXPECT_EQ(value.error().message.find(kRefreshToken), std::string::npos);
    EXPECT_EQ(value.error().message.find(kClientSecret), std::string::npos);
  }
}

// The file GOOGLE_APPLICATION_CREDENTIALS names comes first, then gcloud's well-known file under
// CLOUDSDK_CONFIG, else under HOME. Each file names its own quota project, so the Secret Manager
// address shows which one was used.
TEST_F(GCPTest, UserCredentialsAreFoundInOrderAndRefreshed) {
  const fs::path root = *dir_ / "adc-order";
  const std::string named = userFile(root / "named.json", {{"quota_project_id", "named-proj"}});
  const fs::path config = root / "config";
  userFile(config / "application_default_credentials.json",
           {{"quota_project_id", "config-proj"}, {"refresh_token", "1//config"}});
  const fs::path home = root / "home";
  userFile(home / ".config/gcloud/application_default_credentials.json",
           {{"quota_project_id", "home-proj"}, {"refresh_token", "1//home"}});
  struct Case {
    Vars env;
    std::string project, refresh_token;
  };
  const std::vector<Case> cases = {
      {{{"GOOGLE_APPLICATION_CREDENTIALS", named},
        {"CLOUDSDK_CONFIG", config.string()},
        {"HOME", home.string()}},
       "named-proj",
       kRefreshToken},
      {{{"CLOUDSDK_CONFIG", config.string()}, {"HOME", home.string()}}, "config-proj", "1//config"},
      {{{"HOME", home.string()}}, "home-proj", "1//home"},
  };
  nlohmann::json routes = {{"POST /token", {kToken}}};
  for (const auto& c : cases) {
    routes["GET /v1/projects/" + c.project + "/secrets/s/versions/latest:access"] = {
        payload("from " + c.project)};
  }
  server_->set_routes(routes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    const std::size_t before = server_->requests().size();
    GCPSecretManager gcp("", server_->base_url(), {}, options(c.env));
    auto value = gcp.Get("s");
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, "from " + c.project);

    const auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), before + 2);
    const auto& grant = reqs[before];
    EXPECT_EQ(grant["method"], "POST");
    EXPECT_EQ(grant["path"], "/token");
    EXPECT_EQ(grant["headers"]["Content-Type"], "application/x-www-form-urlencoded");
    const std::vector<std::pair<std::string, std::string>> want = {
        {"grant_type", "refresh_token"},
        {"client_id", "cid-1.apps.googleusercontent.com"},
        {"client_secret", kClientSecret},
        {"refresh_token", c.refresh_token}};
    EXPECT_EQ(formFields(grant["body"]), want);
    EXPECT_EQ(reqs[before + 1]["headers"]["Authorization"], "Bearer ya29.token");
  }
}

// A credentials file that is there but cannot be used stops the search with an error naming the
// file and the field, never a value.
TEST_F(GCPTest, UnusableCredentialsFiles) {
  const fs::path config = *dir_ / "adc-bad";
  const fs::path well_known = config / "application_default_credentials.json";
  const std::string w = well_known.string();
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: a directory stands in the file's place
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"no client_id", userJson({{"client_id", nullptr}}), "google: " + w + " has no client_id"},
      {"no client_secret", userJson({{"client_secret", nullptr}}),
       "google: " + w + " has no client_secret"},
      {"empty refresh_token", userJson({{"refresh_token", ""}}),
       "google: " + w + " has no refresh_token"},
      {"not JSON", R"({"type": "authorized_user",)",
       "google: " + w + " is not a JSON credentials file"},
      {"other type", R"({"type":"external_account"})",
       "google: unsupported credentials type \"external_account\" in " + w +
           " (use a service-account key or gcloud's user credentials)"},
      {"unreadable", std::nullopt, "google: cannot read " + w + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config);
    if (c.text) {
      fs::create_directories(config);
      std::ofstream(well_known) << *c.text;
    } else {
      fs::create_directories(well_known);
    }
    GCPSecretManager gcp("p", server_->base_url(), {},
                         options({{"CLOUDSDK_CONFIG", config.string()}}));
    auto value = gcp.Get("s");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message,
              "Google Secret Manager: no Google Application Default Credentials (attach a service "
              "account to the VM, use GKE workload identity, set GOOGLE_APPLICATION_CREDENTIALS, "
              "or run gcloud auth application-default login): " +
                  c.cause);
    EXPECT_EQ(value.error().message.find(kClientSecret), std::string::npos);
    EXPECT_EQ(value.error().message.find(kRefreshToken), std::string::npos);
  }
}

TEST_F(GCPTest, UnusableServiceAccountKeysAreExplainedInGoogleTerms) {
  const std::string d = dir_->string();
  run("openssl pkcs8 -topk8 -in " + d + "/key.pem -v2 aes-256-cbc -passout pass:pw -out " + d +
      "/enc.pem 2>/dev/null && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
      "-out " +
      d + "/ec.pem 2>/dev/null");
  ASSERT_TRUE(fs::exists(*dir_ / "enc.pem") && fs::exists(*dir_ / "ec.pem"));
  struct Case {
    std::string name, pem, cause;
  };
  const std::vector<Case> cases = {
      {"encrypted", slurp(*dir_ / "enc.pem"),
       " is encrypted; a service-account key is used as Google issues it, unencrypted"},
      {"not RSA", slurp(*dir_ / "ec.pem"),
       " is not an RSA key; service-account tokens are signed with RS256"},
      {"a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       " is a \"CERTIFICATE\" block, not a private key"},
      {"no PEM", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", " holds no PEM block"},
      {"an unclosed block", "-----BEGIN PRIVATE KEY-----\nAAAA\n", " holds no PEM block"},
      {"bad base64", "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n",
       " cannot be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = keyFile("bad-key", c.pem);
    GCPSecretManager gcp("p", server_->base_url(), {},
                         options({{"GOOGLE_APPLICATION_CREDENTIALS", file}}));
    auto value = gcp.Get("s");
    ASSERT_FALSE(value);
    const std::string& text = value.error().message;
    EXPECT_NE(text.find("google: the private_key of " + file + c.cause), std::string::npos) << text;
    EXPECT_EQ(text.find("SNOWFLAKE"), std::string::npos) << text;
  }
}

TEST_F(GCPTest, MetadataServerGivesTokenAndProject) {
  FakeHttps metadata(/*tls=*/false);
  ASSERT_TRUE(metadata.ok()) << metadata.error();
  metadata.set_routes(
      {{"GET /computeMetadata/v1/project/project-id", {{{"status", 200}, {"body", "meta-proj"}}}},
       {"GET /computeMetadata/v1/instance/service-accounts/default/token", {kToken}}});
  server_->set_routes({{"GET /v1/projects/meta-proj/secrets/s/versions/latest:access",
                        {payload("from-metadata")}}});
  GCPSecretManager gcp(
      "", server_->base_url(), {},
      // gcloud's directory without a well-known file is passed over.
      options({{"GCE_METADATA_HOST", "127.0.0.1:" + std::to_string(metadata.port())},
               {"CLOUDSDK_CONFIG", dir_->string()}}));
  auto value = gcp.Get("s");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, "from-metadata");
  for (const auto& r : metadata.requests()) EXPECT_EQ(r["headers"]["Metadata-Flavor"], "Google");
}

TEST_F(GCPTest, ConnectionFailuresAreNotKept) {
  const fs::path later = *dir_ / "later.json";
  fs::remove(later);
  GCPSecretManager gcp("", server_->base_url(), {},
                       options({{"GOOGLE_APPLICATION_CREDENTIALS", later.string()}}));
  auto first = gcp.Get("team/db_pw");
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message.starts_with(
      "Google Secret Manager: no Google Application Default Credentials (attach a service "
      "account to the VM, use GKE workload identity, set GOOGLE_APPLICATION_CREDENTIALS, or run "
      "gcloud auth application-default login): google: cannot open " +
      later.string()))
      << first.error().message;
  fs::copy_file(keyFile("proj-1"), later);
  server_->set_routes({{"POST /token", {kToken}}, {kAccess, {payload("now")}}});
  auto second = gcp.Get("team/db_pw");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "now");
}

TEST_F(GCPTest, ProjectChoice) {
  for (const std::string& unnamed_file : {keyFile(""), userFile(*dir_ / "no-quota.json")}) {
    GCPSecretManager unnamed("", server_->base_url(), {},
                             options({{"GOOGLE_APPLICATION_CREDENTIALS", unnamed_file}}));
    EXPECT_EQ(
        unnamed.Get("a").error().message,
        "Google Secret Manager: set GCP_PROJECT: the Google credentials do not name a project");
  }

  server_->set_routes(
      {{"POST /token", {kToken}},
       {"GET /v1/projects/chosen/secrets/a/versions/latest:access", {payload("c")}}});
  GCPSecretManager chosen = source("chosen");
  EXPECT_EQ(chosen.Get("a").value(), "c");

  const std::size_t before = server_->requests().size();
  auto bad = chosen.Get("a.b");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsInvalidSecretName(bad.error()));
  EXPECT_EQ(server_->requests().size(), before);
}

}  // namespace
}  // namespace rerudad::secrets
