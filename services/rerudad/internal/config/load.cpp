/*
 * Builds the run configuration from named settings, one group at a time, and stops at the first
 * group that fails. Load fills in default readers and credential factories, then passes one
 * RunConfig through the helpers, each adding its fields. Later helpers read what earlier ones
 * stored: the mode decides the state directory and the secrets sources, the host kind decides
 * where the tunnel key may come from, and the slot and control port are compared against other
 * settings. The order of calls in Load is therefore part of the rules.
 */
#include "config/load.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/endpoint.h"
#include "config/text.h"
#include "config/tunnel_key.h"
#include "corvane/common/quote.h"

namespace rerudad::config {
namespace {

using corvane::fail;
using corvane::quoted_text;
using corvane::Result;

constexpr int kMinSlot = 1;
constexpr int kMaxSlot = 250;
// Ports a gateway may not use; loadGateway refuses them along with the control API's own.
constexpr std::uint16_t kDesktopPorts[] = {47080, 47081, 47082, 47083};

// Gives the helpers trimmed values, with unset and blank both as "". It holds a reference, so the
// Lookup must outlive it.
class Settings {
 public:
  explicit Settings(const Lookup& lookup) : lookup_(lookup) {}
  // The trimmed value, "" when unset.
  std::string get(std::string_view key) const {
    const auto v = lookup_(key);
    return v ? std::string(Trim(*v)) : std::string();
  }
  // For the one setting where set but blank differs from unset; see loadStateDir.
  bool isSet(std::string_view key) const { return lookup_(key).has_value(); }

 private:
  const Lookup& lookup_;
};

// Decimal like the settings' authors write it: an optional sign, then digits.
bool parseInt(std::string_view s, long long& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Eighteen digits always fit a long long, so the loop needs no overflow test. Leading zeros
  // count towards the limit, and a sign on its own leaves nothing and is refused.
  if (s.empty() || s.size() > 18) return false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = negative ? -v : v;
  return true;
}

Result<void> loadMode(const Settings& s, bool evaluation_switch, RunConfig& c) {
  // The switch wins outright: RERUDAD_MODE is not read, so even an unknown value there goes
  // unnoticed.
  if (evaluation_switch) {
    c.Mode = kModeEvaluation;
    return {};
  }
  const std::string mode = s.get("RERUDAD_MODE");
  if (mode == kModeEvaluation) {
    c.Mode = kModeEvaluation;
  } else if (mode.empty() || mode == kModeProduction) {
    // Unset means production, so the looser evaluation rules apply only when asked for.
    c.Mode = kModeProduction;
  } else {
    return fail(fmt::format("RERUDAD_MODE must be {} or {}, got {}", quoted_text(kModeProduction),
                            quoted_text(kModeEvaluation), quoted_text(mode)));
  }
  return {};
}

Result<void> loadSlot(const Settings& s, RunConfig& c) {
  auto slot = ParseSlot(s.get("RERUDAD_SLOT"));
  if (!slot) return fail(slot.error());
  c.Slot = *slot;
  return {};
}

Result<void> loadHostKind(const Settings& s, RunConfig& c) {
  const std::string kind = s.get("RERUDAD_HOST_KIND");
  if (kind.empty() || kind == kHostServer) {
    c.HostKind = kHostServer;
  } else if (kind == kHostDesktop) {
    c.HostKind = kHostDesktop;
  } else {
    return fail(fmt::format("RERUDAD_HOST_KIND must be {} or {}, got {}", quoted_text(kHostServer),
                            quoted_text(kHostDesktop), quoted_text(kind)));
  }
  return {};
}

Result<void> loadControlAddress(const Settings& s, RunConfig& c) {
  std::string text = s.get("RERUDAD_CONTROL_ADDRESS");
  if (text.empty()) text = kDefaultControlAddress;
  const auto a = ParseAddrPort(text);
  // An IPv6 loopback such as [::1]:9000 is refused as well, and port 0 because it names no fixed
  // port.
  if (!a || a->is_v6 || !a->IsLoopback() || a->port == 0) {
    return fail(
        fmt::format("RERUDAD_CONTROL_ADDRESS must be an IPv4 loopback address and port such as "
                    "127.0.0.1:9000, got {}",
                    quoted_text(text)));
  }
  c.ControlAddress = *a;
  return {};
}

Result<void> loadGateway(const Settings& s, const DescriptorReader& read, RunConfig& c) {
  const std::string number = s.get("RERUDAD_DESKTOP_GATEWAY_FD");
  if (number.empty()) return {};
  // Decided before the read, since reading takes the descriptor over and closes it.
  if (!c.Desktop()) return fail("RERUDAD_DESKTOP_GATEWAY_FD is for RERUDAD_HOST_KIND=desktop only");
  auto bytes = read("RERUDAD_DESKTOP_GATEWAY_FD", number);
  if (!bytes) return fail(bytes.error());
  const std::string text(Trim(*bytes));
  const auto a = ParseAddrPort(text);
  if (!a || a->port == 0) {
    return fail(fmt::format("RERUDAD_DESKTOP_GATEWAY_FD must hold one loopback ip:port, got {}",
                            quoted_text(text)));
  }
  // The loopback test, the port test and the stored value all use the unmapped form, so what was
  // checked is what is kept.
  const AddrPort gw = a->Unmapped();
  if (!gw.IsLoopback()) {
    return fail(fmt::format("RERUDAD_DESKTOP_GATEWAY_FD must name a loopback address, got {}",
                            quoted_text(text)));
  }
  if (std::ranges::find(kDesktopPorts, gw.port) != std::end(kDesktopPorts) ||
      gw.port == c.ControlAddress.port) {
    return fail(fmt::format(
        "RERUDAD_DESKTOP_GATEWAY_FD names port {}, which is Desktop's or the control API's",
        gw.port));
  }
  c.DesktopGateway = gw;
  return {};
}

Result<void> loadCapabilities(const Settings& s, RunConfig& c) {
  c.Capabilities = commaList(s.get("RERUDAD_CAPABILITIES"));
  if (c.Capabilities.empty()) c.Capabilities = {"tunnel"};
  // Names must match exactly, letter case included, and one unknown name refuses the whole list.
  for (const auto& cap : c.Capabilities) {
    if (cap != "tunnel" && cap != "secrets" && cap != "tokens") {
      return fail(
          fmt::format("RERUDAD_CAPABILITIES: unknown capability {} (tunnel, secrets, tokens)",
                      quoted_text(cap)));
    }
  }
  return {};
}

void loadStateDir(const Settings& s, const std::string& default_dir, RunConfig& c) {
  // A variable that is set but blank counts as a choice and gives an empty StateDir; the defaults
  // below apply only when it is unset.
  if (s.isSet("RERUDAD_STATE_DIR")) {
    c.StateDir = s.get("RERUDAD_STATE_DIR");
  } else if (c.Evaluation() && !default_dir.empty()) {
    c.StateDir = default_dir + "/state";
  } else {
    c.StateDir = kDefaultStateDir;
  }
}

Result<void> loadSecretsSource(const Settings& s, const std::string& default_dir, RunConfig& c) {
  const std::string source = s.get("RERUDAD_SECRETS_SOURCE");
  // aws is the default. Apart from that, the choice is matched exactly and stored only once its
  // own settings have passed.
  if (source.empty() || source == "aws") {
    c.SecretsSource = "aws";
  } else if (source == "gcp") {
    c.SecretsSource = "gcp";
    c.GCPProject = s.get("GCP_PROJECT");
  } else if (source == "azure") {
    const std::string vault = s.get("AZURE_KEY_VAULT_URL");
    if (vault.empty()) {
      return fail(fmt::format("RERUDAD_SECRETS_SOURCE=azure needs AZURE_KEY_VAULT_URL, e.g. {}",
                              kExampleVaultURL));
    }
    if (!isVaultURL(vault)) {
      return fail(fmt::format("AZURE_KEY_VAULT_URL must be the vault's https URL, e.g. {}, got {}",
                              kExampleVaultURL, quoted_text(vault)));
    }
    c.SecretsSource = "azure";
    std::string_view v = vault;
    while (v.ends_with('/')) v.remove_suffix(1);
    c.AzureVaultURL = std::string(v);
  } else if (source == "local-file") {
    if (!c.Evaluation()) {
      return fail(
          "RERUDAD_SECRETS_SOURCE=local-file is for evaluation only; set "
          "RERUDAD_MODE=evaluation, or use your cloud's secret store (aws, azure or gcp) in "
          "production");
    }
    c.SecretsSource = "local-file";
    c.LocalSecretsFile = s.get("RERUDAD_LOCAL_SECRETS_FILE");
    if (c.LocalSecretsFile.empty()) {
      // A default file is possible only with a default directory; without one the path must be
      // given.
      if (default_dir.empty()) {
        return fail("RERUDAD_SECRETS_SOURCE=local-file needs RERUDAD_LOCAL_SECRETS_FILE");
      }
      c.LocalSecretsFile = default_dir + "/secrets.json";
    }
  } else {
    return fail(fmt::format("RERUDAD_SECRETS_SOURCE must be {}, {}, {} or {}, got {}",
                            quoted_text("aws"), quoted_text("azure"), quoted_text("gcp"),
                            quoted_text("local-file"), quoted_text(source)));
  }
  return {};
}

// Settles two separate things: the tunnel key, which is checked in every case, and the credential
// for a platform's front door, of which there may be at most one. Conflicts between settings are
// refused before a descriptor or a key file is read. It uses c.Slot and c.Desktop(), so the slot
// and host kind must be loaded first.
Result<void> loadAuth(const Settings& s, const LoadInputs& in, RunConfig& c) {
  const std::string endpoint = s.get("CORVANE_ENDPOINT");
  const std::string key_file = s.get("SNOWFLAKE_PRIVATE_KEY_FILE");
  const std::string pat = s.get("SNOWFLAKE_PAT");
  const std::string dbx_host = s.get("DATABRICKS_HOST");
  const std::string dbx_id = s.get("DATABRICKS_CLIENT_ID");
  const std::string dbx_secret = s.get("DATABRICKS_CLIENT_SECRET");

  std::vector<std::string> given;
  if (!key_file.empty()) given.emplace_back("SNOWFLAKE_PRIVATE_KEY_FILE");
  if (!pat.empty()) given.emplace_back("SNOWFLAKE_PAT");
  // Any one of the three counts as choosing Databricks, so a partial set still reaches the factory
  // instead of being ignored. SNOWFLAKE_PAT together with DATABRICKS_HOST gives "not both
  // SNOWFLAKE_PAT and DATABRICKS_*".
  if (!dbx_host.empty() || !dbx_id.empty() || !dbx_secret.empty()) {
    given.emplace_back("DATABRICKS_*");
  }
  if (given.size() > 1) {
    return fail("set exactly one tunnel credential, not both " + Join(given, " and "));
  }

  const std::string key_fd = s.get("RERUDAD_TUNNEL_KEY_FD");
  const std::string key_var = s.get("RERUDAD_TUNNEL_KEY");
  const std::string auth_var = s.get("RERUDAD_TUNNEL_AUTH");
  std::string key;
  // Chosen together with the key, so that a refusal names the setting the key came from.
  std::string_view bad_key_message;
  if (!key_fd.empty()) {
    // Refused before the read, which leaves the descriptor untouched.
    if (!key_var.empty() || !auth_var.empty()) {
      return fail(
          "set RERUDAD_TUNNEL_KEY_FD or RERUDAD_TUNNEL_KEY / RERUDAD_TUNNEL_AUTH, not both");
    }
    auto bytes = in.read_descriptor("RERUDAD_TUNNEL_KEY_FD", key_fd);
    if (!bytes) return fail(bytes.error());
    key = std::string(Trim(*bytes));
    bad_key_message = kBadKeyFromDescriptorMessage;
  } else if (c.Desktop()) {
    return fail(
        "RERUDAD_HOST_KIND=desktop takes its tunnel key only from an inherited descriptor: set "
        "RERUDAD_TUNNEL_KEY_FD, not RERUDAD_TUNNEL_KEY or RERUDAD_TUNNEL_AUTH");
  } else {
    key = key_var;
    bad_key_message = kBadTunnelKeyMessage;
    if (!auth_var.empty()) {
      // RERUDAD_TUNNEL_AUTH cannot be combined with a front-door credential; `given` holds at most
      // one name by now, so front() is the one to report.
      if (!given.empty()) {
        return fail(
            fmt::format("RERUDAD_TUNNEL_AUTH is for a self-hosted Corvane; with {}, set only "
                        "RERUDAD_TUNNEL_KEY",
                        given.front()));
      }
      if (!key_var.empty()) return fail("set RERUDAD_TUNNEL_KEY or RERUDAD_TUNNEL_AUTH, not both");
      const std::string user = fmt::format("rerudad-{}", c.Slot);
      const auto [before, after, found] = cut(auth_var, ":");
      // For slot 7, "rerudad-7:abc" passes with the key "abc", while "rerudad-8:abc" is refused.
      // The message names the expected user and does not quote the value, because it holds the
      // key.
      if (before != user) {
        return fail(fmt::format(
            "RERUDAD_TUNNEL_AUTH must be {}:<key>, this Rerudad's own user and its tunnel key; "
            "or set only RERUDAD_TUNNEL_KEY",
            user));
      }
      key = std::string(Trim(after));
      // Caught here so that a missing key gets its own message rather than the one for a malformed
      // key.
      if (key.empty()) return fail(std::string(kAuthWithoutKeyMessage));
      bad_key_message = kBadKeyInAuthMessage;
    }
  }
  // With none of the three key settings given on a server host, the key arrives here empty, under
  // the message for RERUDAD_TUNNEL_KEY.
  if (auto ok = checkTunnelKey(key, bad_key_message); !ok) return fail(ok.error());
  c.TunnelKey = key;

  if (!key_file.empty()) {
    // The conditional makes a temporary copy, and binding it to a const reference keeps it alive
    // for the rest of this branch.
    const FileReader& reader = in.read_file ? in.read_file : FileReader(ReadWholeFile);
    auto pem = reader(key_file);
    if (!pem) return fail(pem.error().with_context("SNOWFLAKE_PRIVATE_KEY_FILE"));
    const auto& make = in.credentials.key_pair;
    // Load supplies default factories only when both are missing, so a caller that gives just the
    // other one ends up here.
    if (!make) return fail("Snowflake key-pair sign-in is not available in this build");
    auto cred = make(s.get("SNOWFLAKE_ACCOUNT"), s.get("SNOWFLAKE_USER"), *pem,
                     s.get("SNOWFLAKE_PRIVATE_KEY_PASSPHRASE"), endpoint);
    if (!cred) return fail(cred.error());
    c.Credential = std::move(*cred);
    c.AuthKind = kAuthSnowflakeKeyPair;
  } else if (!pat.empty()) {
    c.Credential = std::make_shared<snowauth::PAT>(pat);
    // With the key file and the PAT ruled out, a name left in `given` can only be the Databricks
    // one.
    c.AuthKind = kAuthSnowflakePAT;
  } else if (!given.empty()) {
    const auto& make = in.credentials.databricks;
    if (!make) return fail("Databricks sign-in is not available in this build");
    auto cred = make(dbx_host, dbx_id, dbx_secret);
    if (!cred) return fail(cred.error());
    c.Credential = std::move(*cred);
    c.AuthKind = kAuthDatabricks;
  } else {
    // No front-door credential was given, so an endpoint on one of those platforms is refused
    // here. The check is not made in the other branches, which have a credential.
    if (auto ok = CheckSelfHostedEndpoint(endpoint); !ok) return fail(ok.error());
    c.Credential = std::make_shared<snowauth::None>();
    c.AuthKind = kAuthTunnelKeyChallenge;
  }
  return {};
}

}  // namespace

// Empty text does not parse, so the slot has no default. "+7" and "007" both give 7; 0 and 251 are
// out of range.
Result<int> ParseSlot(std::string_view text) {
  long long v = 0;
  if (!parseInt(text, v) || v < kMinSlot || v > kMaxSlot) {
    return fail(fmt::format("RERUDAD_SLOT must be a number from {} to {}, got {}", kMinSlot,
                            kMaxSlot, quoted_text(text)));
  }
  return static_cast<int>(v);
}

Result<RunConfig> Load(const LoadInputs& inputs) {
  // A copy, so defaults can be filled in without touching the caller's inputs. `s` refers to the
  // lookup inside it, so it has to stay alive until the end.
  LoadInputs in = inputs;
  if (!in.lookup) return fail("configuration lookup missing");
  if (!in.read_file) in.read_file = ReadWholeFile;
  if (!in.read_descriptor) {
    in.read_descriptor = [](std::string_view name, std::string_view number) {
      // Looked up when a descriptor is read, not when the lambda is made. With a recorded set, a
      // number outside it is refused; without one, any open descriptor of 3 or more is accepted.
      if (auto inherited = recordedInheritedDescriptors()) {
        return ReadInheritedDescriptor(name, number, *inherited);
      }
      return ReadInheritedDescriptor(name, number);
    };
  }
  if (!in.credentials.key_pair && !in.credentials.databricks) {
    in.credentials = defaultCredentialFactory();
  }
  const Settings s(in.lookup);
  RunConfig c;

  // First, because loadStateDir and loadSecretsSource ask c.Evaluation().
  if (auto r = loadMode(s, in.evaluation, c); !r) return fail(r.error());
  // Checked early, so that loadAuth and TunnelURLFor below do not meet an empty endpoint.
  if (s.get("CORVANE_ENDPOINT").empty()) return fail("CORVANE_ENDPOINT is required");
  if (auto r = loadSlot(s, c); !r) return fail(r.error());
  // Ahead of loadGateway and loadAuth, which both ask c.Desktop().
  if (auto r = loadHostKind(s, c); !r) return fail(r.error());
  // Ahead of loadGateway, which compares the gateway's port with this one.
  if (auto r = loadControlAddress(s, c); !r) return fail(r.error());
  if (auto r = loadGateway(s, in.read_descriptor, c); !r) return fail(r.error());
  if (auto r = loadCapabilities(s, c); !r) return fail(r.error());
  c.AllowedDestinations = commaList(s.get("ALLOWED_DESTINATIONS"));
  c.AllowedSecretPrefix = s.get("ALLOWED_SECRET_PREFIX");
  c.AllowedRoleARNs = commaList(s.get("ALLOWED_ROLE_ARNS"));
  loadStateDir(s, in.default_dir, c);
  c.AWSProfile = s.get("AWS_PROFILE");
  c.AWSRegion = s.get("AWS_REGION");
  if (auto r = loadSecretsSource(s, in.default_dir, c); !r) return fail(r.error());
  if (auto r = loadAuth(s, in, c); !r) return fail(r.error());
  // An endpoint that does not parse passes the front-door check in loadAuth and is refused here.
  // Coming last also means that a bad tunnel key is reported before a bad URL.
  auto url = TunnelURLFor(s.get("CORVANE_ENDPOINT"), s.get("RERUDAD_TUNNEL_PATH"));
  if (!url) return fail(url.error());
  c.TunnelURL = std::move(*url);
  return c;
}

}  // namespace rerudad::config
