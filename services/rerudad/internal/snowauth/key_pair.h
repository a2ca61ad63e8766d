#pragma once
// Snowflake key-pair sign-in: a JWT signed with the user's RSA key, exchanged at the account's
// OAuth token endpoint for an access token, which the upgrade carries as
// `Authorization: Snowflake Token="…"`. The token is cached within its reuse window.
// Thread-safe; `Header()` holds the cache lock across the exchange.

#include <memory>
#include <string>
#include <string_view>

#include "httpclient/http_client.h"
#include "snowauth/credential.h"
#include "snowauth/private_key.h"
#include "snowauth/token_cache.h"

namespace rerudad::snowauth {

// The host suffix of account addresses.
inline constexpr std::string_view kDefaultAccountDomain = "snowflakecomputing.com";

// The account identifier of SNOWFLAKE_ACCOUNT (a bare name, a locator, or an account URL).
std::string accountIdentifier(std::string_view account, std::string_view domain);
// The identifier as the token host uses it: lower case, '_' → '-'.
std::string accountHost(std::string_view identifier);
// The identifier as the JWT names it: upper case, a region suffix dropped unless ".GLOBAL".
std::string jwtAccount(std::string_view identifier);

struct KeyPairOptions {
  std::string_view account_domain = kDefaultAccountDomain;
  std::shared_ptr<httpclient::Transport> transport;  // default: libcurl, 30 s
  TokenCache::Now now = WallClock;
};

class KeyPair final : public Credential {
 public:
  // Fails with "key-pair auth needs SNOWFLAKE_ACCOUNT and SNOWFLAKE_USER", the key's own
  // errors, "CORVANE_ENDPOINT \"…\" has no host" or "public key: …".
  static corvane::Result<std::unique_ptr<KeyPair>> Create(
      std::string_view account, std::string_view user, std::string_view pem,
      std::string_view passphrase, std::string_view endpoint, KeyPairOptions options = {});

  corvane::Result<HeaderSet> Header() override;
  void Invalidate() override { cache_.Invalidate(); }

  // The JWT for time `now` (exposed for tests and the exchange).
  corvane::Result<std::string> signJWT(WallTime now) const;

  std::string TokenURL;  // https://<account host>.<domain>/oauth/token
  const std::string& account() const { return account_; }
  const std::string& user() const { return user_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& scope() const { return scope_; }

 private:
  KeyPair(TokenCache::Now now) : cache_(std::move(now)) {}
  corvane::Result<MintedToken> exchange(WallTime now);

  std::string account_, user_, fingerprint_, scope_;
  PrivateKey key_;
  std::shared_ptr<httpclient::Transport> transport_;
  TokenCache cache_;
};

// The lifetime of a token endpoint's 200 answer (JSON, or a bare token that may be a JWT);
// exposed for tests. Errors name no part of the body: it may hold a token.
corvane::Result<MintedToken> parseExchangeAnswer(std::string_view body, WallTime now);

// Diagnostic fields of an error answer (OAuth "error", "error_description", "message"), never
// the body itself; "" when it has none.
std::string ErrorAnswerSummary(std::string_view body);

}  // namespace rerudad::snowauth
