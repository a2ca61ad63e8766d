#pragma once
// Google Secret Manager as a secret source: names map with the Google naming, the latest
// version is accessed, its base64 payload must decode to UTF-8 text. The first successful
// connection (client and project) is kept; a failed one is tried again on the next `Get`. The
// lock covers only connecting. Thread-safe.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "secrets/google_client.h"
#include "secrets/source.h"

namespace rerudad::secrets {

inline constexpr std::string_view kGoogleSecretManagerBase = "https://secretmanager.googleapis.com";

class GCPSecretManager final : public Source {
 public:
  using ConnectFn = std::function<corvane::Result<GoogleConnection>(std::string_view project)>;

  explicit GCPSecretManager(std::string project, std::string endpoint = {}, ConnectFn connect = {},
                            GoogleOptions options = {});

  std::string Project;   // GCP_PROJECT; may be empty
  std::string Endpoint;  // empty: the public API base address
  ConnectFn Connect;     // empty: connectGoogle with the options

  corvane::Result<std::string> Get(std::string_view name) override;
  std::string Kind() const override { return "gcp-secret-manager"; }

 private:
  corvane::Result<GoogleConnection> connect();

  GoogleOptions options_;
  std::mutex mu_;
  std::optional<GoogleConnection> conn_;
};

}  // namespace rerudad::secrets
