#include "snowauth/key_pair.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "corvane/common/ascii.h"
#include "corvane/common/encoding.h"
#include "corvane/common/quote.h"
#include "corvane/common/url_password.h"

namespace rerudad::snowauth {
namespace {

using std::chrono::seconds;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

long long unixSeconds(WallTime t) {
  return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string accountIdentifier(std::string_view account, std::string_view domain) {
  std::string_view s = trim(account);
  if (const auto sep = s.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = s.substr(0, sep);
    if (scheme.find('.') == std::string_view::npos && scheme.find('/') == std::string_view::npos) {
      s.remove_prefix(sep + 3);
    }
  }
  if (const auto slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  const std::string suffix = "." + corvane::ascii_lower(domain);
  if (s.size() >= suffix.size() &&
      corvane::ascii_lower(s.substr(s.size() - suffix.size())) == suffix) {
    s.remove_suffix(suffix.size());
  }
  return std::string(s);
}

std::string accountHost(std::string_view identifier) {
  std::string h = corvane::ascii_lower(identifier);
  std::replace(h.begin(), h.end(), '_', '-');
  return h;
}

std::string jwtAccount(std::string_view identifier) {
  std::string a = upper(identifier);
  if (a.find('.') != std::string::npos && a.find(".GLOBAL") == std::string::npos) {
    a = a.substr(0, a.find('.'));
  }
  return a;
}

corvane::Result<std::unique_ptr<KeyPair>> KeyPair::Create(
    std::string_view account, std::string_view user, std::string_view pem,
    std::string_view passphrase, std::string_view endpoint, KeyPairOptions options) {
  const std::string id = accountIdentifier(account, options.account_domain);
  if (id.empty() || user.empty()) {
    return corvane::fail("key-pair auth needs SNOWFLAKE_ACCOUNT and SNOWFLAKE_USER");
  }
  auto key = ParsePrivateKey(pem, passphrase);
  if (!key) return corvane::fail(key.error());
  auto url = boost::urls::parse_uri_reference(endpoint);
  if (!url || url->host().empty()) {
    return corvane::fail("CORVANE_ENDPOINT " +
                         corvane::quoted_text(corvane::redact_url_password(endpoint)) +
                         " has no host");
  }
  auto fingerprint = public_key_fingerprint(*key);
  if (!fingerprint) return corvane::fail("public key: " + fingerprint.error().message);

  std::unique_ptr<KeyPair> kp(new KeyPair(options.now ? options.now : TokenCache::Now(WallClock)));
  kp->TokenURL =
      "https://" + accountHost(id) + "." + std::string(options.account_domain) + "/oauth/token";
  kp->account_ = jwtAccount(id);
  kp->user_ = upper(user);
  kp->fingerprint_ = *fingerprint;
  // The host without brackets or port, as the service names its scope.
  std::string host = url->host_name().empty() ? std::string(url->host()) : url->host_name();
  if (url->host_type() == boost::urls::host_type::ipv6) host = url->host_address();
  kp->scope_ = host;
  kp->key_ = *key;
  kp->transport_ = options.transport
                       ? options.transport
                       : std::make_shared<httpclient::CurlTransport>(httpclient::ClientOptions{});
  return kp;
}

corvane::Result<std::string> KeyPair::signJWT(WallTime now) const {
  const long long t = unixSeconds(now);
  nlohmann::ordered_json claims;
  claims["exp"] = t + 3540;
  claims["iat"] = t;
  claims["iss"] = account_ + "." + user_ + "." + fingerprint_;
  claims["sub"] = account_ + "." + user_;
  const std::string input = corvane::encoding::base64url_encode(R"({"alg":"RS256","typ":"JWT"})") +
                            "." + corvane::encoding::base64url_encode(claims.dump());
  auto sig = sign_rs256(key_, input);
  if (!sig) return corvane::fail("sign JWT: " + sig.error().message);
  return input + "." + corvane::encoding::base64url_encode(*sig);
}

std::string ErrorAnswerSummary(std::string_view body) {
  auto j = nlohmann::json::parse(trim(body), nullptr, false);
  if (!j.is_object()) return "";
  std::string out;
  for (const char* key : {"error", "error_description", "message", "code"}) {
    if (auto it = j.find(key); it != j.end() && (it->is_string() || it->is_number())) {
      std::string v = it->is_string() ? it->get<std::string>() : it->dump();
      if (v.size() > 300) v.resize(300);
      out += (out.empty() ? "" : "; ") + std::string(key) + "=" + corvane::quoted_text(v);
    }
  }
  return out;
}

corvane::Result<MintedToken> parseExchangeAnswer(std::string_view raw, WallTime now) {
  const std::string_view body = trim(raw);
  if (body.empty()) return corvane::fail("snowflake token exchange: empty response");
  const auto unexpected = [&] {
    return corvane::fail(
        fmt::format("snowflake token exchange: unexpected response ({} bytes)", body.size()));
  };
  if (body.front() == '{') {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) return unexpected();
    std::string token;
    long long expires_in = 0;
    if (auto it = j.find("access_token"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return unexpected();
      token = it->get<std::string>();
    }
    if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
      if (!it->is_number_integer()) return unexpected();
      expires_in = it->get<long long>();
    }
    if (token.empty()) return unexpected();
    return MintedToken{token, seconds(expires_in > 0 ? expires_in : 3000)};
  }
  MintedToken out{std::string(body), seconds(3000)};
  const auto d1 = body.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : body.find('.', d1 + 1);
  if (d2 != std::string_view::npos && body.find('.', d2 + 1) == std::string_view::npos) {
    const std::string_view mid = body.substr(d1 + 1, d2 - d1 - 1);
    if (mid.find('=') == std::string_view::npos) {
      if (auto json = corvane::encoding::base64url_decode(mid)) {
        auto claims = nlohmann::json::parse(*json, nullptr, false);
        if (claims.is_object() && claims.contains("exp") && claims["exp"].is_number()) {
          const long long exp = claims["exp"].get<long long>();
          if (exp != 0) {
            out.lifetime = std::max(seconds(exp - unixSeconds(now)), seconds(180));
          }
        }
      }
    }
  }
  return out;
}

corvane::Result<MintedToken> KeyPair::exchange(WallTime now) {
  auto jwt = signJWT(now);
  if (!jwt) return corvane::fail(jwt.error());
  httpclient::Request req;
  req.url = TokenURL;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = httpclient::FormEncode({{"assertion", *jwt},
                                     {"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                                     {"scope", scope_}});
  auto resp = transport_->send(req);
  if (!resp) return corvane::fail("snowflake token exchange: " + resp.error().message);
  if (resp->status != 200) {
    const std::string summary = ErrorAnswerSummary(resp->body);
    return corvane::fail(fmt::format("snowflake token exchange failed ({}){}", resp->status,
                                     summary.empty() ? "" : ": " + summary));
  }
  return parseExchangeAnswer(resp->body, now);
}

corvane::Result<HeaderSet> KeyPair::Header() {
  auto token = cache_.Get([this](WallTime now) { return exchange(now); });
  if (!token) return corvane::fail(token.error());
  return HeaderSet{{"Authorization", "Snowflake Token=\"" + *token + "\""}};
}

}  // namespace rerudad::snowauth
