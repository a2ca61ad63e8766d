/*
 * Fills a CredentialFactory with two lambdas that capture nothing and return what KeyPair::Create
 * and M2M::Create make as the common CredentialPtr.
 */
#include "config/credentials.h"

#include "dbxauth/m2m.h"
#include "snowauth/key_pair.h"

namespace rerudad::config {

CredentialFactory defaultCredentialFactory() {
  CredentialFactory f;
  // The return type must be spelled out, since the error and success returns have different types.
  f.key_pair = [](std::string_view account, std::string_view user, std::string_view pem,
                  std::string_view passphrase,
                  std::string_view endpoint) -> corvane::Result<CredentialPtr> {
    auto made = snowauth::KeyPair::Create(account, user, pem, passphrase, endpoint);
    if (!made) return corvane::fail(made.error());
    // Moving hands ownership of the new credential to the shared base pointer.
    return CredentialPtr(std::move(*made));
  };
  f.databricks = [](std::string_view host, std::string_view client_id,
                    std::string_view client_secret) -> corvane::Result<CredentialPtr> {
    auto made = dbxauth::M2M::Create(host, client_id, client_secret);
    if (!made) return corvane::fail(made.error());
    return CredentialPtr(std::move(*made));
  };
  return f;
}

}  // namespace rerudad::config
