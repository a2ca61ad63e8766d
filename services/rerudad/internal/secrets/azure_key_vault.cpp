/*
 * Fetches a secret from Azure Key Vault and turns each kind of failure into a message an operator
 * can act on. Get maps the name, takes the shared client from connect, then requests the latest
 * version. Connecting is serialised by a mutex, while requests can run in parallel.
 */
#include "secrets/azure_key_vault.h"

#include <fmt/format.h>

#include "secrets/naming.h"
#include "secrets/one_line.h"

namespace rerudad::secrets {

AzureKeyVault::AzureKeyVault(std::string vault_url, ConnectFn connect, AzureOptions options)
    : VaultURL(std::move(vault_url)), Connect(std::move(connect)), options_(std::move(options)) {}

corvane::Result<std::shared_ptr<KeyVaultClient>> AzureKeyVault::connect() {
  std::lock_guard lock(mu_);
  if (client_) return client_;
  // An injected Connect receives only the vault address; options_ matter just for the default
  // connection.
  auto made = Connect ? Connect(VaultURL) : connectKeyVault(VaultURL, options_);
  if (!made) return made;  // not kept: the next Get tries again
  client_ = *made;
  return client_;
}

corvane::Result<std::string> AzureKeyVault::Get(std::string_view name) {
  // A name that cannot be mapped fails here, before a connection is made.
  auto mapped = kAzureNaming.mapName(name);
  if (!mapped) return mapped;
  auto client = connect();
  if (!client) {
    return corvane::fail(fmt::format("Azure Key Vault {}: {}", VaultURL, client.error().message));
  }
  auto value = (*client)->getSecret(*mapped, "");
  const std::string p = "Azure Key Vault " + VaultURL;
  if (!value) {
    const AzureError& e = value.error();
    // The text is searched as well as the kind, so a client that reports a token failure under
    // another kind still gets the sign-in advice. This test must come before the status checks.
    if (e.kind == AzureError::Kind::kAuthentication ||
        e.message.find("DefaultAzureCredential") != std::string::npos) {
      return corvane::fail(fmt::format(
          "{}: the Rerudad could not sign in to Azure (it uses a managed identity, workload "
          "identity, AZURE_CLIENT_ID/AZURE_TENANT_ID/AZURE_CLIENT_SECRET, or az login): {}",
          p, oneLine(e.message)));
    }
    if (e.kind == AzureError::Kind::kResponse) {
      // The response branches show status and error code but leave out the service's message.
      if (e.status == 401 || e.status == 403) {
        return corvane::fail(fmt::format(
            "{} refused the Rerudad's identity reading {} (HTTP {} {}): give it the Key Vault "
            "Secrets User role on the vault",
            p, *mapped, e.status, e.code));
      }
      if (e.status == 404) {
        return corvane::fail(
            fmt::format("{}: no secret named {} (Corvane name {}): {}", p, *mapped, name, e.code));
      }
      return corvane::fail(
          fmt::format("{}: reading {} failed with HTTP {} {}", p, *mapped, e.status, e.code));
    }
    return corvane::fail(fmt::format("{}: {}", p, oneLine(e.message)));
  }
  // The outer result holds success and the inner optional holds presence: an empty string passes
  // as a value, an absent one is an error.
  if (!*value) {
    return corvane::fail(fmt::format("{}: secret {} has no value", p, *mapped));
  }
  return std::move(**value);
}

}  // namespace rerudad::secrets
