#pragma once
// How requested secret names ("team/db-password") become store names for stores that restrict
// them: "/" is written "--", and each store allows a set of characters and a length.
// `IsInvalidSecretName` recognises a naming failure so the control API can answer 400. Pure;
// thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

#include "corvane/common/error.h"

namespace rerudad::secrets {

inline constexpr std::string_view ErrInvalidSecretName = "invalid secret name";

// True for an error that wraps ErrInvalidSecretName. The kind is followed by the quoted name,
// not by ": ", so corvane::error_is does not see it; use this. Inline so callers that only hold
// a Source need not link the sources.
inline bool IsInvalidSecretName(const corvane::Error& error) {
  const std::string_view m = error.message;
  for (std::size_t at = 0; (at = m.find(ErrInvalidSecretName, at)) != std::string_view::npos;
       ++at) {
    const bool starts = at == 0 || (at >= 2 && m.substr(at - 2, 2) == ": ");
    const std::size_t end = at + ErrInvalidSecretName.size();
    if (starts && (end == m.size() || m[end] == ' ' || m[end] == ':')) return true;
  }
  return false;
}

struct storeNaming {
  std::string_view store;    // "Azure Key Vault"
  std::string_view allowed;  // description: "letters, digits and '-'"
  bool underscore = false;   // '_' allowed besides ASCII letters, digits and '-'
  std::size_t limit = 0;     // bytes

  // The store name, or "invalid secret name \"<name>\" for <store>: <reason>".
  corvane::Result<std::string> mapName(std::string_view name) const;
};

inline constexpr storeNaming kAzureNaming{"Azure Key Vault", "letters, digits and '-'", false, 127};
inline constexpr storeNaming kGoogleNaming{"Google Secret Manager", "letters, digits, '-' and '_'",
                                           true, 255};

}  // namespace rerudad::secrets
