#include "config/load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "config/tunnel_key.h"

namespace rerudad::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kKey = "abcdefghijklmnopqrstuvwxyz012345-_AB";  // 36 valid characters
const std::string kKey31 = "abcdefghijklmnopqrstuvwxyz01234";

// Records what the credential makers were given and answers a plain credential.
struct FakeCredentials {
  std::vector<std::string> key_pair_args;
  std::vector<std::string> databricks_args;
  std::optional<std::string> refuse;

  CredentialFactory factory() {
    CredentialFactory f;
    f.key_pair = [this](std::string_view account, std::string_view user, std::string_view pem,
                        std::string_view pass,
                        std::string_view endpoint) -> corvane::Result<CredentialPtr> {
      key_pair_args = {std::string(account), std::string(user), std::string(pem), std::string(pass),
                       std::string(endpoint)};
      if (refuse) return corvane::fail(*refuse);
      return std::make_shared<snowauth::None>();
    };
    f.databricks = [this](std::string_view host, std::string_view id,
                          std::string_view secret) -> corvane::Result<CredentialPtr> {
      databricks_args = {std::string(host), std::string(id), std::string(secret)};
      if (refuse) return corvane::fail(*refuse);
      return std::make_shared<snowauth::None>();
    };
    return f;
  }
};

// A change to the base settings: a value, or nullopt to unset the key.
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Harness {
  Environment env = {{"CORVANE_ENDPOINT", "https://corvane.example.com"},
                     {"RERUDAD_SLOT", "7"},
                     {"RERUDAD_TUNNEL_KEY", kKey}};
  std::map<std::string, corvane::Result<std::string>> descriptors;
  std::map<std::string, corvane::Result<std::string>> files;
  std::vector<std::string> descriptor_reads;
  FakeCredentials creds;
  bool evaluation = false;
  std::string default_dir;

  void apply(const Changes& changes) {
    for (const auto& [k, v] : changes) {
      if (v) {
        env[k] = *v;
      } else {
        env.erase(k);
      }
    }
  }

  corvane::Result<RunConfig> load() {
    LoadInputs in;
    in.lookup = environmentLookup(env);
    in.evaluation = evaluation;
    in.default_dir = default_dir;
    in.read_file = [this](const std::string& path) -> corvane::Result<std::string> {
      const auto it = files.find(path);
      if (it == files.end()) {
        return corvane::fail("open " + path + ": no such file or directory");
      }
      return it->second;
    };
    in.read_descriptor = [this](std::string_view name,
                                std::string_view number) -> corvane::Result<std::string> {
      descriptor_reads.push_back(std::string(name) + "=" + std::string(number));
      const auto it = descriptors.find(std::string(number));
      if (it == descriptors.end()) return corvane::fail(std::string(name) + ": no such fake");
      return it->second;
    };
    in.credentials = creds.factory();
    return Load(in);
  }
};

struct RefusalCase {
  const char* name;
  Changes changes;
  std::string want;
  bool evaluation = false;
};

TEST(Load, RefusesWithTheExactMessage) {
  const std::string desktop_key_msg =
      "RERUDAD_HOST_KIND=desktop takes its tunnel key only from an inherited descriptor: set "
      "RERUDAD_TUNNEL_KEY_FD, not RERUDAD_TUNNEL_KEY or RERUDAD_TUNNEL_AUTH";
  const std::string control_msg =
      "RERUDAD_CONTROL_ADDRESS must be an IPv4 loopback address and port such as "
      "127.0.0.1:9000, got ";
  const std::vector<RefusalCase> cases = {
      {"mode capital",
       {{"RERUDAD_MODE", "Evaluation"}},
       R"(RERUDAD_MODE must be "production" or "evaluation", got "Evaluation")"},
      {"endpoint unset", {{"CORVANE_ENDPOINT", std::nullopt}}, "CORVANE_ENDPOINT is required"},
      {"endpoint blank", {{"CORVANE_ENDPOINT", "  "}}, "CORVANE_ENDPOINT is required"},
      {"slot 0",
       {{"RERUDAD_SLOT", "0"}},
       R"(RERUDAD_SLOT must be a number from 1 to 250, got "0")"},
      {"slot 251",
       {{"RERUDAD_SLOT", "251"}},
       R"(RERUDAD_SLOT must be a number from 1 to 250, got "251")"},
      {"slot empty",
       {{"RERUDAD_SLOT", ""}},
       R"(RERUDAD_SLOT must be a number from 1 to 250, got "")"},
      {"slot unset",
       {{"RERUDAD_SLOT", std::nullopt}},
       R"(RERUDAD_SLOT must be a number from 1 to 250, got "")"},
      {"slot x",
       {{"RERUDAD_SLOT", " x "}},
       R"(RERUDAD_SLOT must be a number from 1 to 250, got "x")"},
      {"host kind",
       {{"RERUDAD_HOST_KIND", "Desktop"}},
       R"(RERUDAD_HOST_KIND must be "server" or "desktop", got "Desktop")"},
      {"control v6", {{"RERUDAD_CONTROL_ADDRESS", "[::1]:9000"}}, control_msg + R"("[::1]:9000")"},
      {"control mapped",
       {{"RERUDAD_CONTROL_ADDRESS", "[::ffff:127.0.0.1]:9000"}},
       control_msg + R"("[::ffff:127.0.0.1]:9000")"},
      {"control not loopback",
       {{"RERUDAD_CONTROL_ADDRESS", "10.0.0.1:9000"}},
       control_msg + R"("10.0.0.1:9000")"},
      {"control port 0",
       {{"RERUDAD_CONTROL_ADDRESS", "127.0.0.1:0"}},
       control_msg + R"("127.0.0.1:0")"},
      {"control name",
       {{"RERUDAD_CONTROL_ADDRESS", "localhost:9000"}},
       control_msg + R"("localhost:9000")"},
      {"gateway on server",
       {{"RERUDAD_DESKTOP_GATEWAY_FD", "5"}},
       "RERUDAD_DESKTOP_GATEWAY_FD is for RERUDAD_HOST_KIND=desktop only"},
      {"capability capital",
       {{"RERUDAD_CAPABILITIES", "tunnel, Tunnel"}},
       R"(RERUDAD_CAPABILITIES: unknown capability "Tunnel" (tunnel, secrets, tokens))"},
      {"secret source capital",
       {{"RERUDAD_SECRETS_SOURCE", "AWS"}},
       R"(RERUDAD_SECRETS_SOURCE must be "aws", "azure", "gcp" or "local-file", got "AWS")"},
      {"local file in production",
       {{"RERUDAD_SECRETS_SOURCE", "local-file"}},
       "RERUDAD_SECRETS_SOURCE=local-file is for evaluation only; set RERUDAD_MODE=evaluation, or "
       "use your cloud's secret store (aws, azure or gcp) in production"},
      {"local file without path",
       {{"RERUDAD_SECRETS_SOURCE", "local-file"}},
       "RERUDAD_SECRETS_SOURCE=local-file needs RERUDAD_LOCAL_SECRETS_FILE",
       true},
      {"vault missing",
       {{"RERUDAD_SECRETS_SOURCE", "azure"}},
       "RERUDAD_SECRETS_SOURCE=azure needs AZURE_KEY_VAULT_URL, e.g. "
       "https://<vault>.vault.azure.net"},
      {"vault http",
       {{"RERUDAD_SECRETS_SOURCE", "azure"}, {"AZURE_KEY_VAULT_URL", "http://v.x"}},
       "AZURE_KEY_VAULT_URL must be the vault's https URL, e.g. https://<vault>.vault.azure.net, "
       "got \"http://v.x\""},
      {"vault path",
       {{"RERUDAD_SECRETS_SOURCE", "azure"}, {"AZURE_KEY_VAULT_URL", "https://v/k"}},
       "AZURE_KEY_VAULT_URL must be the vault's https URL, e.g. https://<vault>.vault.azure.net, "
       "got \"https://v/k\""},
      {"vault query",
       {{"RERUDAD_SECRETS_SOURCE", "azure"}, {"AZURE_KEY_VAULT_URL", "https://v/?a=1"}},
       "AZURE_KEY_VAULT_URL must be the vault's https URL, e.g. https://<vault>.vault.azure.net, "
       "got \"https://v/?a=1\""},
      {"two credentials",
       {{"SNOWFLAKE_PAT", "p"}, {"DATABRICKS_CLIENT_ID", "id"}},
       "set exactly one tunnel credential, not both SNOWFLAKE_PAT and DATABRICKS_*"},
      {"three credentials",
       {{"SNOWFLAKE_PRIVATE_KEY_FILE", "/k.p8"}, {"SNOWFLAKE_PAT", "p"}, {"DATABRICKS_HOST", "h"}},
       "set exactly one tunnel credential, not both SNOWFLAKE_PRIVATE_KEY_FILE and SNOWFLAKE_PAT "
       "and DATABRICKS_*"},
      {"handle and variable",
       {{"RERUDAD_TUNNEL_KEY_FD", "3"}},
       "set RERUDAD_TUNNEL_KEY_FD or RERUDAD_TUNNEL_KEY / RERUDAD_TUNNEL_AUTH, not both"},
      {"handle and auth",
       {{"RERUDAD_TUNNEL_KEY", std::nullopt},
        {"RERUDAD_TUNNEL_AUTH", "rerudad-7:" + kKey},
        {"RERUDAD_TUNNEL_KEY_FD", "3"}},
       "set RERUDAD_TUNNEL_KEY_FD or RERUDAD_TUNNEL_KEY / RERUDAD_TUNNEL_AUTH, not both"},
      {"bad key from handle",
       {{"RERUDAD_TUNNEL_KEY", std::nullopt}, {"RERUDAD_TUNNEL_KEY_FD", "31"}},
       std::string(kBadKeyFromDescriptorMessage)},
      {"empty key handle",
       {{"RERUDAD_TUNNEL_KEY", std::nullopt}, {"RERUDAD_TUNNEL_KEY_FD", "0len"}},
       std::string(kNoKeyMessage)},
      {"desktop key from variable", {{"RERUDAD_HOST_KIND", "desktop"}}, desktop_key_msg},
      {"desktop key from auth",
       {{"RERUDAD_HOST_KIND", "desktop"},
        {"RERUDAD_TUNNEL_KEY", std::nullopt},
        {"RERUDAD_TUNNEL_AUTH", "rerudad-7:" + kKey}},
       desktop_key_msg},
      {"bad key variable", {{"RERUDAD_TUNNEL_KEY", kKey31}}, std::string(kBadTunnelKeyMessage)},
      {"key with prefix",
       {{"RERUDAD_TUNNEL_KEY", "rerudad-7:" + kKey}},
       std::string(kBadTunnelKeyMessage)},
      {"auth with credential",
       {{"RERUDAD_TUNNEL_KEY", std::nullopt},
        {"SNOWFLAKE_PAT", "p"},
        {"RERUDAD_TUNNEL_AUTH", "rerudad-7:" + kKey}},
       "RERUDAD_TUNNEL_AUTH is for a self-hosted Corvane; with SNOWFLAKE_PAT, set only "
       "RERUDAD_TUNNEL_KEY"},
      {"auth and key",
       {{"RERUDAD_TUNNEL_AUTH", "rerudad-7:" + kKey}},
       "set RERUDAD_TUNNEL_KEY or RERUDAD_TUNNEL_AUTH, not both"},
      {"auth user",
       {{"RERUDAD_TUNNEL_KEY", std::nullopt}, {"RERUDAD_TUNNEL_AUTH", "rerudad-8:" + kKey}},
       "RERUDAD_TUNNEL_AUTH must be rerudad-7:<key>, this Rerudad's own user and its tunnel key; "
       "or set only RERUDAD_TUNNEL_KEY"},
      {"auth without colon",
       {{"RERUDAD_TUNNEL_KEY", std::nullopt}, {"RERUDAD_TUNNEL_AUTH", kKey}},
       "RERUDAD_TUNNEL_AUTH must be rerudad-7:<key>, this Rerudad's own user and its tunnel key; "
       "or set only RERUDAD_TUNNEL_KEY"},
      {"auth without key",
       {{"RERUDAD_TUNNEL_KEY", std::nullopt}, {"RERUDAD_TUNNEL_AUTH", "rerudad-7:"}},
       std::string(kAuthWithoutKeyMessage)},
      {"bad key in auth",
       {{"RERUDAD_TUNNEL_KEY", std::nullopt}, {"RERUDAD_TUNNEL_AUTH", "rerudad-7:" + kKey31}},
       std::string(kBadKeyInAuthMessage)},
      {"auth twice prefixed",
       {{"RERUDAD_TUNNEL_KEY", std::nullopt},
        {"RERUDAD_TUNNEL_AUTH", "rerudad-7:rerudad-7:" + kKey}},
       std::string(kBadKeyInAuthMessage)},
      {"no key", {{"RERUDAD_TUNNEL_KEY", std::nullopt}}, std::string(kNoKeyMessage)},
      {"key file unreadable",
       {{"SNOWFLAKE_PRIVATE_KEY_FILE", "/nope.p8"}},
       "SNOWFLAKE_PRIVATE_KEY_FILE: open /nope.p8: no such file or directory"},
      {"snowflake front door",
       {{"CORVANE_ENDPOINT", "https://abc-org.SnowflakeComputing.app"}},
       "CORVANE_ENDPOINT https://abc-org.SnowflakeComputing.app needs its front-door credential "
       "too: set SNOWFLAKE_PRIVATE_KEY_FILE (or SNOWFLAKE_PAT)"},
      {"databricks front door",
       {{"CORVANE_ENDPOINT", "https://x-1.aws.databricksapps.com/app"}},
       "CORVANE_ENDPOINT https://x-1.aws.databricksapps.com/app needs its front-door credential "
       "too: set DATABRICKS_HOST, DATABRICKS_CLIENT_ID and DATABRICKS_CLIENT_SECRET"},
      {"endpoint not a URL",
       {{"CORVANE_ENDPOINT", "corvane.example.com"}},
       R"(CORVANE_ENDPOINT must be a URL such as https://<host>, got "corvane.example.com")"},
      {"endpoint no host",
       {{"CORVANE_ENDPOINT", "https:///path"}},
       R"(CORVANE_ENDPOINT must be a URL such as https://<host>, got "https:///path")"},
      {"endpoint scheme",
       {{"CORVANE_ENDPOINT", "ftp://corvane.example.com"}},
       R"(CORVANE_ENDPOINT must be an https:// URL, got "ftp://corvane.example.com")"},
      {"tunnel path",
       {{"RERUDAD_TUNNEL_PATH", "tunnel"}},
       R"(RERUDAD_TUNNEL_PATH must start with /, got "tunnel")"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.descriptors.emplace("31", kKey31);
    h.descriptors.emplace("0len", " \n");
    h.evaluation = c.evaluation;
    h.apply(c.changes);
    const auto got = h.load();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message, c.want) << c.name;
  }
}

TEST(Load, DefaultsOfAPlainServer) {
  Harness h;
  const auto c = h.load();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->Mode, "production");
  EXPECT_EQ(c->HostKind, "server");
  EXPECT_EQ(c->ControlAddress.Text(), "127.0.0.1:9000");
  EXPECT_FALSE(c->DesktopGateway.has_value());
  EXPECT_EQ(c->TunnelURL, "https://corvane.example.com/rerudad-tunnel");
  EXPECT_EQ(c->Slot, 7);
  EXPECT_EQ(c->Capabilities, std::vector<std::string>{"tunnel"});
  EXPECT_TRUE(c->AllowedDestinations.empty());
  EXPECT_EQ(c->StateDir, "/var/lib/corvane-rerudad");
  EXPECT_EQ(c->AuthKind, "tunnel-key-challenge");
  EXPECT_EQ(c->TunnelKey, kKey);
  EXPECT_EQ(c->SecretsSource, "aws");
  ASSERT_NE(c->Credential, nullptr);
  EXPECT_TRUE(c->Credential->Header()->empty());
  EXPECT_TRUE(h.descriptor_reads.empty());
}

TEST(Load, AcceptedValues) {
  const struct {
    const char* name;
    Changes changes;
    std::function<void(const RunConfig&)> check;
    bool evaluation = false;
    std::string default_dir;
  } cases[] = {
      {"evaluation switch wins over a bogus mode",
       {{"RERUDAD_MODE", "bogus"}},
       [](const RunConfig& c) {
         EXPECT_EQ(c.Mode, "evaluation");
         EXPECT_EQ(c.StateDir, "/var/lib/corvane-rerudad");
       },
       true},
      {"evaluation state under the default dir",
       {{"RERUDAD_MODE", " evaluation "}},
       [](const RunConfig& c) { EXPECT_EQ(c.StateDir, "/home/u/.config/corvane-rerudad/state"); },
       false,
       "/home/u/.config/corvane-rerudad"},
      {"state dir set empty",
       {{"RERUDAD_STATE_DIR", ""}},
       [](const RunConfig& c) { EXPECT_EQ(c.StateDir, ""); }},
      {"state dir trimmed",
       {{"RERUDAD_STATE_DIR", " /srv/s "}},
       [](const RunConfig& c) { EXPECT_EQ(c.StateDir, "/srv/s"); }},
      {"slot 250", {{"RERUDAD_SLOT", "250"}}, [](const RunConfig& c) { EXPECT_EQ(c.Slot, 250); }},
      {"control elsewhere in 127/8",
       {{"RERUDAD_CONTROL_ADDRESS", "127.1.2.3:8080"}},
       [](const RunConfig& c) { EXPECT_EQ(c.ControlAddress.Text(), "127.1.2.3:8080"); }},
      {"lists",
       {{"RERUDAD_CAPABILITIES", "tunnel, secrets"},
        {"ALLOWED_DESTINATIONS", "a, ,b,"},
        {"ALLOWED_ROLE_ARNS", " arn:1 ,arn:2"},
        {"ALLOWED_SECRET_PREFIX", " corvane/ "}},
       [](const RunConfig& c) {
         EXPECT_EQ(c.Capabilities, (std::vector<std::string>{"tunnel", "secrets"}));
         EXPECT_EQ(c.AllowedDestinations, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(c.AllowedRoleARNs, (std::vector<std::string>{"arn:1", "arn:2"}));
         EXPECT_EQ(c.AllowedSecretPrefix, "corvane/");
       }},
      {"capabilities of commas alone",
       {{"RERUDAD_CAPABILITIES", " , ,"}},
       [](const RunConfig& c) { EXPECT_EQ(c.Capabilities, std::vector<std::string>{"tunnel"}); }},
      {"repeated capability stays",
       {{"RERUDAD_CAPABILITIES", "tokens,tokens"}},
       [](const RunConfig& c) { EXPECT_EQ(c.Capabilities.size(), 2u); }},
      {"endpoint path kept",
       {{"CORVANE_ENDPOINT", "HTTPS://h.example:8443/custom/t?x=1"}},
       [](const RunConfig& c) { EXPECT_EQ(c.TunnelURL, "https://h.example:8443/custom/t?x=1"); }},
      {"endpoint slash path",
       {{"CORVANE_ENDPOINT", "wss://h.example/"}},
       [](const RunConfig& c) { EXPECT_EQ(c.TunnelURL, "wss://h.example/rerudad-tunnel"); }},
      {"tunnel path replaces",
       {{"CORVANE_ENDPOINT", "http://h/a"}, {"RERUDAD_TUNNEL_PATH", "/t"}},
       [](const RunConfig& c) { EXPECT_EQ(c.TunnelURL, "http://h/t"); }},
      {"auth form",
       {{"RERUDAD_TUNNEL_KEY", std::nullopt}, {"RERUDAD_TUNNEL_AUTH", "rerudad-7: " + kKey}},
       [](const RunConfig& c) {
         EXPECT_EQ(c.TunnelKey, kKey);
         EXPECT_EQ(c.AuthKind, "tunnel-key-challenge");
       }},
      {"pat",
       {{"SNOWFLAKE_PAT", " tok "}, {"CORVANE_ENDPOINT", "https://a.snowflakecomputing.app"}},
       [](const RunConfig& c) {
         EXPECT_EQ(c.AuthKind, "snowflake-pat");
         const auto hs = c.Credential->Header();
         ASSERT_TRUE(hs.has_value());
         EXPECT_EQ(*hs, (snowauth::HeaderSet{{"Authorization", "Snowflake Token=\"tok\""}}));
       }},
      {"gcp",
       {{"RERUDAD_SECRETS_SOURCE", "gcp"}, {"GCP_PROJECT", " p1 "}},
       [](const RunConfig& c) {
         EXPECT_EQ(c.SecretsSource, "gcp");
         EXPECT_EQ(c.GCPProject, "p1");
       }},
      {"azure",
       {{"RERUDAD_SECRETS_SOURCE", "azure"},
        {"AZURE_KEY_VAULT_URL", "https://v1.vault.azure.net/"}},
       [](const RunConfig& c) { EXPECT_EQ(c.AzureVaultURL, "https://v1.vault.azure.net"); }},
      {"local file default",
       {{"RERUDAD_SECRETS_SOURCE", "local-file"}},
       [](const RunConfig& c) { EXPECT_EQ(c.LocalSecretsFile, "/cfg/secrets.json"); },
       true,
       "/cfg"},
      {"local file given",
       {{"RERUDAD_SECRETS_SOURCE", "local-file"}, {"RERUDAD_LOCAL_SECRETS_FILE", "/x.json"}},
       [](const RunConfig& c) { EXPECT_EQ(c.LocalSecretsFile, "/x.json"); },
       true},
      {"aws settings",
       {{"AWS_PROFILE", " prof "}, {"AWS_REGION", "eu-west-1"}},
       [](const RunConfig& c) {
         EXPECT_EQ(c.AWSProfile, "prof");
         EXPECT_EQ(c.AWSRegion, "eu-west-1");
       }},
  };
  for (const auto& c : cases) {
    Harness h;
    h.evaluation = c.evaluation;
    h.default_dir = c.default_dir;
    h.apply(c.changes);
    const auto got = h.load();
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    SCOPED_TRACE(c.name);
    c.check(*got);
  }
}

TEST(Load, DesktopStartContract) {
  Harness h;
  h.env = {{"CORVANE_ENDPOINT", "https://corvane.example.com"},
           {"RERUDAD_SLOT", "3"},
           {"RERUDAD_HOST_KIND", "desktop"},
           {"RERUDAD_MODE", "production"},
           {"RERUDAD_CAPABILITIES", "tunnel"},
           {"RERUDAD_CONTROL_ADDRESS", "127.0.0.1:9100"},
           {"RERUDAD_STATE_DIR", "/data/rerudad"},
           {"RERUDAD_TUNNEL_KEY_FD", "4"},
           {"RERUDAD_DESKTOP_GATEWAY_FD", "5"},
           {"ALLOWED_DESTINATIONS", ""}};
  h.descriptors.emplace("4", kKey + "\n");
  h.descriptors.emplace("5", "[::ffff:127.0.0.1]:5000");
  const auto c = h.load();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->TunnelKey, kKey);
  ASSERT_TRUE(c->DesktopGateway.has_value());
  EXPECT_EQ(c->DesktopGateway->Text(), "127.0.0.1:5000");
  EXPECT_EQ(c->AuthKind, "tunnel-key-challenge");
  EXPECT_EQ(c->StateDir, "/data/rerudad");
  EXPECT_EQ(h.descriptor_reads,
            (std::vector<std::string>{"RERUDAD_DESKTOP_GATEWAY_FD=5", "RERUDAD_TUNNEL_KEY_FD=4"}));
}

TEST(Load, GatewayRefusals) {
  const struct {
    std::string payload;
    std::string want;
  } cases[] = {
      {" 127.0.0.1:47081\n",
       "RERUDAD_DESKTOP_GATEWAY_FD names port 47081, which is Desktop's or the control API's"},
      {"127.0.0.1:9000",
       "RERUDAD_DESKTOP_GATEWAY_FD names port 9000, which is Desktop's or the control API's"},
      {"10.0.0.1:5000",
       R"(RERUDAD_DESKTOP_GATEWAY_FD must name a loopback address, got "10.0.0.1:5000")"},
      {"[::1]:5000", ""},
      {"127.0.0.1:0",
       R"(RERUDAD_DESKTOP_GATEWAY_FD must hold one loopback ip:port, got "127.0.0.1:0")"},
      {"127.0.0.1:5000\n127.0.0.1:5001",
       "RERUDAD_DESKTOP_GATEWAY_FD must hold one loopback ip:port, got "
       "\"127.0.0.1:5000\\n127.0.0.1:5001\""},
      {"localhost:5000",
       R"(RERUDAD_DESKTOP_GATEWAY_FD must hold one loopback ip:port, got "localhost:5000")"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.env.erase("RERUDAD_TUNNEL_KEY");
    h.env["RERUDAD_HOST_KIND"] = "desktop";
    h.env["RERUDAD_TUNNEL_KEY_FD"] = "4";
    h.env["RERUDAD_DESKTOP_GATEWAY_FD"] = "5";
    h.descriptors.emplace("4", kKey);
    h.descriptors.emplace("5", c.payload);
    const auto got = h.load();
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->DesktopGateway->Text(), "[::1]:5000");
    } else {
      ASSERT_FALSE(got.has_value()) << c.payload;
      EXPECT_EQ(got.error().message, c.want);
    }
  }
}

TEST(Load, DescriptorErrorsPassThrough) {
  Harness h;
  h.env.erase("RERUDAD_TUNNEL_KEY");
  h.env["RERUDAD_TUNNEL_KEY_FD"] = "9";
  h.descriptors.emplace("9", corvane::fail("RERUDAD_TUNNEL_KEY_FD: descriptor 9 holds more than "
                                           "4096 bytes"));
  const auto got = h.load();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "RERUDAD_TUNNEL_KEY_FD: descriptor 9 holds more than 4096 bytes");
}

TEST(Load, FrontDoorCredentialsGetTheirTrimmedSettings) {
  Harness h;
  h.env["CORVANE_ENDPOINT"] = "https://a-b.snowflakecomputing.app";
  h.env["SNOWFLAKE_PRIVATE_KEY_FILE"] = " /keys/k.p8 ";
  h.env["SNOWFLAKE_ACCOUNT"] = " ORG-ACCT ";
  h.env["SNOWFLAKE_USER"] = "svc";
  h.env["SNOWFLAKE_PRIVATE_KEY_PASSPHRASE"] = "";
  h.files.emplace("/keys/k.p8", "PEM BYTES");
  auto c = h.load();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->AuthKind, "snowflake-key-pair");
  EXPECT_EQ(h.creds.key_pair_args,
            (std::vector<std::string>{"ORG-ACCT", "svc", "PEM BYTES", "",
                                      "https://a-b.snowflakecomputing.app"}));

  // The maker's refusal is the configuration's refusal, word for word.
  h.creds.refuse = "key-pair auth needs SNOWFLAKE_ACCOUNT and SNOWFLAKE_USER";
  c = h.load();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "key-pair auth needs SNOWFLAKE_ACCOUNT and SNOWFLAKE_USER");

  Harness d;
  d.env["CORVANE_ENDPOINT"] = "https://app-1.aws.databricksapps.com";
  d.env["DATABRICKS_HOST"] = "ws.cloud.databricks.com";
  d.env["DATABRICKS_CLIENT_SECRET"] = "s";
  c = d.load();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->AuthKind, "databricks");
  EXPECT_EQ(d.creds.databricks_args,
            (std::vector<std::string>{"ws.cloud.databricks.com", "", "s"}));
}

TEST(Load, EndpointPasswordNeverInAMessage) {
  const std::vector<std::string> endpoints = {"ftp://user:s3cret@h.example",
                                              "https://user:s3cret@x.snowflakecomputing.app",
                                              "user:s3cret@h.example"};
  for (const auto& e : endpoints) {
    Harness h;
    h.env["CORVANE_ENDPOINT"] = e;
    const auto got = h.load();
    ASSERT_FALSE(got.has_value()) << e;
    EXPECT_THAT(got.error().message, Not(HasSubstr("s3cret"))) << got.error().message;
  }
  Harness ok;
  ok.env["CORVANE_ENDPOINT"] = "https://user:s3cret@h.example";
  const auto got = ok.load();
  ASSERT_TRUE(got.has_value());
  // The tunnel itself still needs the URL whole.
  EXPECT_EQ(got->TunnelURL, "https://user:s3cret@h.example/rerudad-tunnel");
}

TEST(Load, EnvironmentOverFile) {
  const FileValues file = {{"RERUDAD_SLOT", "9"},
                           {"CORVANE_ENDPOINT", "https://file.example"},
                           {"RERUDAD_TUNNEL_KEY", kKey}};
  Environment env = {{"CORVANE_ENDPOINT", "https://env.example"}};
  LoadInputs in;
  in.lookup = LayeredLookup(env, file);
  in.credentials.key_pair = [](auto...) -> corvane::Result<CredentialPtr> {
    return corvane::fail("unused");
  };
  auto c = Load(in);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->Slot, 9);
  EXPECT_EQ(c->TunnelURL, "https://env.example/rerudad-tunnel");

  env["RERUDAD_SLOT"] = "";
  c = Load(in);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, R"(RERUDAD_SLOT must be a number from 1 to 250, got "")");
}

}  // namespace
}  // namespace rerudad::config
