#pragma once
// Azure Key Vault as a secret source. Names map with the Azure naming ("/" as "--"); the first
// successful connection is kept for the run, a failed one is tried again on the next `Get`.
// The lock covers only connecting; the vault request runs outside it. Thread-safe.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "secrets/azure_client.h"
#include "secrets/source.h"

namespace rerudad::secrets {

class AzureKeyVault final : public Source {
 public:
  using ConnectFn =
      std::function<corvane::Result<std::shared_ptr<KeyVaultClient>>(std::string_view vault)>;

  explicit AzureKeyVault(std::string vault_url, ConnectFn connect = {}, AzureOptions options = {});

  std::string VaultURL;  // https address without trailing "/"
  ConnectFn Connect;     // empty: connectKeyVault with the options

  corvane::Result<std::string> Get(std::string_view name) override;
  std::string Kind() const override { return "azure-key-vault"; }

 private:
  corvane::Result<std::shared_ptr<KeyVaultClient>> connect();

  AzureOptions options_;
  std::mutex mu_;
  std::shared_ptr<KeyVaultClient> client_;
};

}  // namespace rerudad::secrets
