#include "secrets/azure_identity.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>

#include "corvane/common/url.h"

namespace rerudad::secrets {
namespace {

using Clock = std::chrono::system_clock;
constexpr std::string_view kPrefix = "DefaultAzureCredential: failed to acquire a token: ";

struct BearerToken {
  std::string value;
  Clock::time_point expires;
};

// Reads an OAuth token answer; `expires_in` or `expires_on` may be a number or a numeric text.
corvane::Result<BearerToken> read_token(const httpclient::Response& r, Clock::time_point now,
                                        std::string_view who) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  auto text = [&](const char* k) -> std::string {
    if (!j.is_object() || !j.contains(k)) return {};
    if (j[k].is_string()) return j[k].get<std::string>();
    if (j[k].is_number_integer()) return std::to_string(j[k].get<long long>());
    return {};
  };
  if (r.status != 200) {
    std::string detail = fmt::format("{} authentication failed: HTTP {}", who, r.status);
    if (!text("error").empty()) detail += " " + text("error");
    if (!text("error_description").empty())
      detail += ": " + text("error_description");
    else if (!text("message").empty())
      detail += ": " + text("message");
    return corvane::fail(detail);
  }
  BearerToken t{text("access_token"), now + std::chrono::hours(1)};
  if (t.value.empty())
    return corvane::fail(std::string(who) + ": the answer holds no access_token");
  long long n = 0;
  if (std::string in = text("expires_in");
      !in.empty() && std::from_chars(in.data(), in.data() + in.size(), n).ec == std::errc()) {
    t.expires = now + std::chrono::seconds(n);
  } else if (std::string on = text("expires_on");
             !on.empty() &&
             std::from_chars(on.data(), on.data() + on.size(), n).ec == std::errc()) {
    t.expires = Clock::time_point(std::chrono::seconds(n));
  }
  return t;
}

class CachingSource : public AzureTokenSource {
 public:
  explicit CachingSource(const corvane::Clock& clock) : clock_(clock) {}
  corvane::Result<std::string> Token(std::string_view scope) final {
    std::lock_guard lock(mu_);
    const auto now = clock_.wall_now();
    if (cached_ && scope == scope_ && now + std::chrono::minutes(5) < cached_->expires) {
      return cached_->value;
    }
    auto fresh = fetch(scope, now);
    if (!fresh) return corvane::fail(std::string(kPrefix) + fresh.error().message);
    cached_ = *fresh;
    scope_ = std::string(scope);
    return fresh->value;
  }

 protected:
  virtual corvane::Result<BearerToken> fetch(std::string_view scope, Clock::time_point now) = 0;

 private:
  const corvane::Clock& clock_;
  std::mutex mu_;
  std::optional<BearerToken> cached_;
  std::string scope_;
};

class ClientSecret final : public CachingSource {
 public:
  ClientSecret(std::string token_url, std::string client_id, std::string secret,
               httpclient::ClientOptions http, const corvane::Clock& clock)
      : CachingSource(clock),
        url_(std::move(token_url)),
        client_id_(std::move(client_id)),
        secret_(std::move(secret)),
        http_(std::move(http)) {}

 private:
  corvane::Result<BearerToken> fetch(std::string_view scope, Clock::time_point now) override {
    httpclient::CurlTransport transport(http_);
    auto r = transport.send({.method = "POST",
                             .url = url_,
                             .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                             .body = httpclient::form_encode({{"client_id", client_id_},
                                                              {"client_secret", secret_},
                                                              {"grant_type", "client_credentials"},
                                                              {"scope", std::string(scope)}})});
    if (!r) return corvane::fail("EnvironmentCredential: " + r.error().message);
    auto t = read_token(*r, now, "ClientSecretCredential");
    if (!t) return corvane::fail("EnvironmentCredential: " + t.error().message);
    return t;
  }
  std::string url_, client_id_, secret_;
  httpclient::ClientOptions http_;
};

class ManagedIdentity final : public CachingSource {
 public:
  ManagedIdentity(const awsconf::Getenv& env, httpclient::ClientOptions http,
                  const corvane::Clock& clock)
      : CachingSource(clock), http_(std::move(http)) {
    client_id_ = awsconf::GetenvOr(env, "AZURE_CLIENT_ID");
    endpoint_ = awsconf::GetenvOr(env, "IDENTITY_ENDPOINT");
    header_ = awsconf::GetenvOr(env, "IDENTITY_HEADER");
    if (endpoint_.empty() || header_.empty()) {
      endpoint_.clear();
      imds_ = awsconf::GetenvOr(env, "AZURE_POD_IDENTITY_AUTHORITY_HOST");
      if (imds_.empty()) imds_ = "http://169.254.169.254";
      while (!imds_.empty() && imds_.back() == '/') imds_.pop_back();
    }
  }

 private:
  corvane::Result<BearerToken> fetch(std::string_view scope, Clock::time_point now) override {
    std::string resource(scope);
    if (resource.ends_with("/.default")) resource.resize(resource.size() - 9);
    httpclient::Request request{.method = "GET"};
    std::string query = "resource=" + httpclient::query_escape(resource);
    if (!client_id_.empty()) query += "&client_id=" + httpclient::query_escape(client_id_);
    if (!endpoint_.empty()) {
      request.url = endpoint_ + "?api-version=2019-08-01&" + query;
      request.headers = {{"X-IDENTITY-HEADER", header_}};
    } else {
      request.url = imds_ + "/metadata/identity/oauth2/token?api-version=2018-02-01&" + query;
      request.headers = {{"Metadata", "true"}};
    }
    httpclient::CurlTransport transport(http_);
    auto r = transport.send(request);
    if (!r) {
      return corvane::fail("ManagedIdentityCredential: no managed identity endpoint answered: " +
                           r.error().message);
    }
    auto t = read_token(*r, now, "ManagedIdentityCredential");
    if (!t) return corvane::fail(t.error().message);
    return t;
  }
  std::string client_id_, endpoint_, header_, imds_;
  httpclient::ClientOptions http_;
};

bool valid_tenant(std::string_view t) {
  if (t.empty()) return false;
  for (unsigned char c : t) {
    if (!(std::isalnum(c) || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

corvane::Result<std::shared_ptr<AzureTokenSource>> DefaultAzureCredential(
    const awsconf::Getenv& env, const httpclient::ClientOptions& http,
    const corvane::Clock& clock) {
  const std::string tenant = awsconf::GetenvOr(env, "AZURE_TENANT_ID");
  const std::string client = awsconf::GetenvOr(env, "AZURE_CLIENT_ID");
  const std::string secret = awsconf::GetenvOr(env, "AZURE_CLIENT_SECRET");
  if (!tenant.empty() && !client.empty() && !secret.empty()) {
    // The tenant becomes a path segment of the token address.
    if (!valid_tenant(tenant)) {
      return corvane::fail("AZURE_TENANT_ID " + tenant +
                           " is not a tenant id (letters, digits, '-' and '.')");
    }
    std::string authority = awsconf::GetenvOr(env, "AZURE_AUTHORITY_HOST");
    if (authority.empty()) authority = "https://login.microsoftonline.com";
    while (!authority.empty() && authority.back() == '/') authority.pop_back();
    auto url = corvane::url::parse_url(authority);
    if (!url || url->scheme != "https") {
      return corvane::fail("AZURE_AUTHORITY_HOST must be an https URL, got " + authority);
    }
    httpclient::ClientOptions options = http;
    return std::make_shared<ClientSecret>(authority + "/" + tenant + "/oauth2/v2.0/token", client,
                                          secret, options, clock);
  }
  httpclient::ClientOptions options = http;
  options.timeout = std::chrono::seconds(5);
  return std::make_shared<ManagedIdentity>(env, options, clock);
}

}  // namespace rerudad::secrets
