#pragma once
// The connector's checked configuration, filled once by `Load` and passed by value afterwards;
// nothing changes it. `TunnelKey` and `Credential` are secrets: never log them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/addr_port.h"
#include "snowauth/credential.h"

namespace rerudad::config {

inline constexpr std::string_view kModeProduction = "production";
inline constexpr std::string_view kModeEvaluation = "evaluation";
inline constexpr std::string_view kHostServer = "server";
inline constexpr std::string_view kHostDesktop = "desktop";

inline constexpr std::string_view kAuthSnowflakeKeyPair = "snowflake-key-pair";
inline constexpr std::string_view kAuthSnowflakePAT = "snowflake-pat";
inline constexpr std::string_view kAuthDatabricks = "databricks";
inline constexpr std::string_view kAuthTunnelKeyChallenge = "tunnel-key-challenge";

struct RunConfig {
  std::string Mode{kModeProduction};  // "production" or "evaluation"
  std::string HostKind;               // "server" or "desktop"
  AddrPort ControlAddress;            // IPv4 loopback, port > 0
  std::optional<AddrPort> DesktopGateway;
  std::string TunnelURL;
  int Slot = 0;  // 1 to 250
  std::vector<std::string> Capabilities;
  std::vector<std::string> AllowedDestinations;
  std::string AllowedSecretPrefix;
  std::vector<std::string> AllowedRoleARNs;
  std::string StateDir;  // empty: routes are not saved
  std::string AuthKind;
  std::shared_ptr<snowauth::Credential> Credential;
  std::string TunnelKey;
  std::string SecretsSource;  // "aws", "azure", "gcp" or "local-file"
  std::string LocalSecretsFile;
  std::string AWSProfile;
  std::string AWSRegion;
  std::string AzureVaultURL;
  std::string GCPProject;

  bool Evaluation() const { return Mode == kModeEvaluation; }
  bool Desktop() const { return HostKind == kHostDesktop; }
};

}  // namespace rerudad::config
