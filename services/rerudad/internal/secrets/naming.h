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

// True for an error of kind ErrInvalidSecretName, however it was wrapped. Inline so callers that
// only hold a Source need not link the sources.
inline bool IsInvalidSecretName(const corvane::Error& error) {
  return error.kind == ErrInvalidSecretName;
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
