#pragma once
// What the control API answers with and decides by; read-only after construction.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy.h"

namespace rerudad::control {

struct Settings {
  std::string Version;      // "0.8.0"
  std::string TunnelKeyID;  // 16 hex characters; empty when no tunnel key is configured
  std::string ProofKey;     // the tunnel key text; empty means no request can authenticate
  int Slot = 0;
  std::vector<std::string> Capabilities;  // "tunnel", "secrets", "tokens"
  policy::Ceiling Ceiling;
  std::string SecretPrefix;           // empty: no secret may be read
  std::vector<std::string> RoleARNs;  // exact role ARNs that may be assumed

  bool has(std::string_view capability) const {
    return std::find(Capabilities.begin(), Capabilities.end(), capability) != Capabilities.end();
  }
};

}  // namespace rerudad::control
