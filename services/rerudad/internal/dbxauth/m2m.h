#pragma once
// Databricks OAuth machine-to-machine credential: a service principal's client id and secret
// are exchanged at the workspace's /oidc/v1/token for an access token, which the upgrade carries
// as `Authorization: Bearer …`. The token is cached within its reuse window. Thread-safe.

#include <memory>
#include <string>
#include <string_view>

#include "httpclient/http_client.h"
#include "snowauth/credential.h"
#include "snowauth/token_cache.h"

namespace rerudad::dbxauth {

struct M2MOptions {
  std::shared_ptr<httpclient::Transport> transport;  // default: libcurl, 30 s
  snowauth::TokenCache::Now now;                     // default: the wall clock
};

class M2M final : public snowauth::Credential, public snowauth::Explainer {
 public:
  // Fails with "Databricks auth needs DATABRICKS_HOST, DATABRICKS_CLIENT_ID and
  // DATABRICKS_CLIENT_SECRET", "DATABRICKS_HOST \"…\" is not a workspace URL" or
  // "DATABRICKS_HOST must be an https:// workspace URL, got \"…\"".
  static corvane::Result<std::unique_ptr<M2M>> Create(std::string_view host,
                                                      std::string_view client_id,
                                                      std::string_view client_secret,
                                                      M2MOptions options = {});

  corvane::Result<snowauth::HeaderSet> Header() override;
  void Invalidate() override { cache_.Invalidate(); }
  std::string Explain(int http_status) const override;

  std::string TokenURL;  // scheme://host[:port]/oidc/v1/token

 private:
  explicit M2M(snowauth::TokenCache::Now now) : cache_(std::move(now)) {}
  corvane::Result<snowauth::MintedToken> mint();

  std::string client_id_, client_secret_;
  std::shared_ptr<httpclient::Transport> transport_;
  snowauth::TokenCache cache_;
};

}  // namespace rerudad::dbxauth
