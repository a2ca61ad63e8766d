/*
 * Reads one secret value from a Key Vault over HTTP and sorts each failure into a kind the caller
 * can explain. connectKeyVault pairs a token source with a client; getSecret then asks that source
 * for a token, sends a single GET and interprets the JSON answer. The token scope is worked out
 * once from the vault address, when the client is built. Calls share just the token source and
 * settings that are not modified after construction.
 */
#include "secrets/azure_client.h"

#include <nlohmann/json.hpp>

#include "corvane/common/url.h"
#include "secrets/azure_identity.h"

namespace rerudad::secrets {
namespace {

// A vault secret is at most 25 KB; its answer is read up to 1 MiB.
constexpr std::size_t kMaxVaultAnswer = 1024 * 1024;

// The token audience follows the vault's cloud: <name>.vault.azure.net wants
// https://vault.azure.net, a sovereign cloud's vault domain its own.
std::string scopeFor(std::string_view vault_url) {
  auto url = corvane::url::parse_url(vault_url);
  if (url) {
    const std::string_view host = url->host;
    // The host is cut at its first dot: "kv.vault.<cloud>" leaves "vault.<cloud>", which becomes
    // the audience. A host whose rest does not start with "vault.", such as a bare name or an IP
    // address, gets the public cloud's audience below.
    if (const auto dot = host.find('.');
        dot != std::string_view::npos && host.substr(dot + 1).starts_with("vault.")) {
      return "https://" + std::string(host.substr(dot + 1)) + "/.default";
    }
  }
  return "https://vault.azure.net/.default";
}

class HttpKeyVaultClient final : public KeyVaultClient {
 public:
  HttpKeyVaultClient(std::string vault, std::shared_ptr<AzureTokenSource> tokens,
                     httpclient::ClientOptions http)
      : vault_(std::move(vault)),
        scope_(scopeFor(vault_)),
        tokens_(std::move(tokens)),
        http_(std::move(http)) {}

  std::expected<std::optional<std::string>, AzureError> getSecret(
      std::string_view name, std::string_view version) override {
    // The token is asked for on each call, since the source does the caching and renewal. A
    // failure here is marked kAuthentication with status 0, as the vault has not been contacted
    // yet.
    auto token = tokens_->Token(scope_);
    if (!token) {
      return std::unexpected(
          AzureError{AzureError::Kind::kAuthentication, 0, {}, token.error().message});
    }
    std::string url = vault_ + "/secrets/" + httpclient::QueryEscape(name);
    if (!version.empty()) url += "/" + httpclient::QueryEscape(version);
    url += "?api-version=7.4";
    httpclient::ClientOptions options = http_;
    // One byte beyond the cap leaves room to tell an answer that is too large from one that is
    // merely unreadable.
    options.max_body = kMaxVaultAnswer + 1;
    httpclient::CurlTransport transport(options);
    auto r = transport.send(
        {.method = "GET", .url = url, .headers = {{"Authorization", "Bearer " + *token}}});
    if (!r) return std::unexpected(AzureError{AzureError::Kind::kOther, 0, {}, r.error().message});
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    // The status is judged before the shape of the body, so an error answer without JSON, say a
    // proxy's HTML page with 502, still comes back as kResponse with its status and the message
    // "HTTP 502".
    if (r->status < 200 || r->status > 299) {
      AzureError e{AzureError::Kind::kResponse, static_cast<int>(r->status), {}, {}};
      if (j.is_object() && j.contains("error") && j["error"].is_object()) {
        const auto& err = j["error"];
        if (err.contains("code") && err["code"].is_string()) e.code = err["code"];
        if (err.contains("message") && err["message"].is_string()) e.message = err["message"];
      }
      if (e.message.empty()) e.message = "HTTP " + std::to_string(r->status);
      return std::unexpected(e);
    }
    if (!j.is_object()) {
      return std::unexpected(AzureError{AzureError::Kind::kOther,
                                        0,
                                        {},
                                        r->body.size() > kMaxVaultAnswer
                                            ? "the vault's answer is larger than 1 MiB"
                                            : "unreadable answer from the vault"});
    }
    auto it = j.find("value");
    // A missing or non-string value is not an error at this level: it gives an empty optional,
    // which differs from a secret whose value is the empty string.
    if (it == j.end() || !it->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(it->get<std::string>());
  }

 private:
  // vault_ must stay declared before scope_: members are initialised in declaration order, and
  // scope_ is computed from vault_.
  std::string vault_, scope_;
  std::shared_ptr<AzureTokenSource> tokens_;
  httpclient::ClientOptions http_;
};

}  // namespace

corvane::Result<std::shared_ptr<KeyVaultClient>> connectKeyVault(std::string_view vault_url,
                                                                 const AzureOptions& options) {
  // This reads settings without asking for a token, so a wrong client secret shows up at the first
  // getSecret, not here.
  auto tokens = defaultAzureCredential(options.Env, options.Http);
  if (!tokens) return std::unexpected(tokens.error().with_context("Azure credential"));
  return std::make_shared<HttpKeyVaultClient>(std::string(vault_url), *tokens, options.Http);
}

}  // namespace rerudad::secrets
