/*
 * Chooses one way to sign in to Azure from environment settings and gets OAuth bearer tokens that
 * way. The choice is made once, in defaultAzureCredential; later Token calls go through a shared
 * one-entry cache, which calls the chosen credential's fetch when the kept token is for another
 * scope or close to its end. The two application credentials share one form POST and differ in the
 * proof they add, while the managed identity sends a GET to a platform endpoint. Both routes hand
 * the answer to readToken, and errors gain prefixes on their way out through Token.
 */
#include "secrets/azure_identity.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>
#include <utility>
#include <vector>

#include "corvane/common/atomic_file.h"
#include "corvane/common/url.h"

namespace rerudad::secrets {
namespace {

using Clock = std::chrono::system_clock;
// Put before every fetch failure in Token. The Key Vault source also searches messages for
// "DefaultAzureCredential" to recognise a sign-in problem, so the two texts must change together.
constexpr std::string_view kPrefix = "DefaultAzureCredential: failed to acquire a token: ";

struct BearerToken {
  std::string value;
  Clock::time_point expires;
};

// Reads an OAuth token answer; `expires_in` or `expires_on` may be a number or a numeric text.
corvane::Result<BearerToken> readToken(const httpclient::Response& r, Clock::time_point now,
                                       std::string_view who) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  // Gives a field as text whether it came as a string or an integer, so 3600 and "3600" are
  // handled alike. A missing field, another type or a body that is not a JSON object gives an
  // empty string.
  auto text = [&](const char* k) -> std::string {
    if (!j.is_object() || !j.contains(k)) return {};
    if (j[k].is_string()) return j[k].get<std::string>();
    if (j[k].is_number_integer()) return std::to_string(j[k].get<long long>());
    return {};
  };
  // The error text is built from known fields and not from the raw body. For a 401 with error
  // "invalid_client" and description "bad secret", it reads "<who> authentication failed: HTTP 401
  // invalid_client: bad secret"; "message" is used when there is no description.
  if (r.status != 200) {
    std::string detail = fmt::format("{} authentication failed: HTTP {}", who, r.status);
    if (!text("error").empty()) detail += " " + text("error");
    if (!text("error_description").empty())
      detail += ": " + text("error_description");
    else if (!text("message").empty())
      detail += ": " + text("message");
    return corvane::fail(detail);
  }
  // One hour is the lifetime assumed when neither expiry field can be read as a number.
  BearerToken t{text("access_token"), now + std::chrono::hours(1)};
  if (t.value.empty())
    return corvane::fail(std::string(who) + ": the answer holds no access_token");
  long long n = 0;
  // expires_in is relative to the time of the request and is preferred; with 3600 the token ends
  // an hour after now. A value that does not parse or overflows falls through to expires_on.
  if (std::string in = text("expires_in");
      !in.empty() && std::from_chars(in.data(), in.data() + in.size(), n).ec == std::errc()) {
    t.expires = now + std::chrono::seconds(n);
  } else if (std::string on = text("expires_on");
             !on.empty() &&
             std::from_chars(on.data(), on.data() + on.size(), n).ec == std::errc()) {
    // expires_on is an absolute time in seconds since the Unix epoch, so now plays no part in it.
    t.expires = Clock::time_point(std::chrono::seconds(n));
  }
  return t;
}

// Holds one token for the last scope that was fetched successfully. Subclasses supply fetch and
// need no locking of their own for it, because Token calls it with the mutex held.
class CachingSource : public AzureTokenSource {
 public:
  explicit CachingSource(const corvane::Clock& clock) : clock_(clock) {}
  corvane::Result<std::string> Token(std::string_view scope) final {
    // The lock is kept across the network request: callers that arrive meanwhile wait and then
    // normally find the new token in the cache, instead of each sending a request.
    std::lock_guard lock(mu_);
    const auto now = clock_.wall_now();
    // A token that expires at 13:00 is handed out until just before 12:55, which leaves the caller
    // time to use it. One with a lifetime of five minutes or less is never served from the cache,
    // so each call fetches again.
    if (cached_ && scope == scope_ && now + std::chrono::minutes(5) < cached_->expires) {
      return cached_->value;
    }
    auto fresh = fetch(scope, now);
    // A failed fetch leaves cached_ and scope_ as they were and is not remembered, so the next
    // call that needs a token tries again.
    if (!fresh) return corvane::fail(std::string(kPrefix) + fresh.error().message);
    // Token and scope are replaced together under the lock. Callers that alternate between two
    // scopes therefore push out each other's token and fetch every time.
    cached_ = *fresh;
    scope_ = std::string(scope);
    return fresh->value;
  }

 protected:
  virtual corvane::Result<BearerToken> fetch(std::string_view scope, Clock::time_point now) = 0;

 private:
  // Kept by reference, so the clock has to outlive the source.
  const corvane::Clock& clock_;
  std::mutex mu_;
  std::optional<BearerToken> cached_;
  std::string scope_;
};

// The client-credentials grant at {authority}/{tenant}/oauth2/v2.0/token; the subclasses say
// how the application proves who it is.
class ClientCredentials : public CachingSource {
 public:
  using Form = std::vector<std::pair<std::string, std::string>>;

 protected:
  // `context` goes before every failure, `who` names the credential in the answer's errors.
  ClientCredentials(std::string tokenUrl, std::string client_id, httpclient::ClientOptions http,
                    const corvane::Clock& clock, std::string context, std::string who)
      : CachingSource(clock),
        url_(std::move(tokenUrl)),
        client_id_(std::move(client_id)),
        http_(std::move(http)),
        context_(std::move(context)),
        who_(std::move(who)) {}
  // Returns the form fields that prove the application's identity. It is called for each fetch, so
  // an implementation can read material that changes over time.
  virtual corvane::Result<Form> proof() = 0;

 private:
  corvane::Result<BearerToken> fetch(std::string_view scope, Clock::time_point now) final {
    // The proof comes before any network use; when it fails, nothing is sent.
    auto proven = proof();
    if (!proven) return corvane::fail(context_ + proven.error().message);
    Form form = {{"client_id", client_id_}};
    form.insert(form.end(), proven->begin(), proven->end());
    form.emplace_back("grant_type", "client_credentials");
    form.emplace_back("scope", std::string(scope));
    httpclient::CurlTransport transport(http_);
    auto r = transport.send({.method = "POST",
                             .url = url_,
                             .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                             .body = httpclient::FormEncode(form)});
    // Transport errors lack the credential's name, so who_ is added here; readToken has already
    // put it into its own errors. With a client secret both start "EnvironmentCredential:
    // ClientSecretCredential".
    if (!r) return corvane::fail(context_ + who_ + ": " + r.error().message);
    auto t = readToken(*r, now, who_);
    if (!t) return corvane::fail(context_ + t.error().message);
    return t;
  }
  std::string url_, client_id_;
  httpclient::ClientOptions http_;
  std::string context_, who_;
};

class ClientSecret final : public ClientCredentials {
 public:
  ClientSecret(std::string tokenUrl, std::string client_id, std::string secret,
               httpclient::ClientOptions http, const corvane::Clock& clock)
      : ClientCredentials(std::move(tokenUrl), std::move(client_id), std::move(http), clock,
                          "EnvironmentCredential: ", "ClientSecretCredential"),
        secret_(std::move(secret)) {}

 private:
  corvane::Result<Form> proof() override { return Form{{"client_secret", secret_}}; }
  std::string secret_;
};

// A federated token the platform writes to a file (the Kubernetes workload identity webhook),
// read again for every request since it is rotated.
class WorkloadIdentity final : public ClientCredentials {
 public:
  // The context is empty because each failure, from proof as well as from the request, already
  // names WorkloadIdentityCredential.
  WorkloadIdentity(std::string tokenUrl, std::string client_id, std::string token_file,
                   httpclient::ClientOptions http, const corvane::Clock& clock)
      : ClientCredentials(std::move(tokenUrl), std::move(client_id), std::move(http), clock, "",
                          "WorkloadIdentityCredential"),
        file_(std::move(token_file)) {}

 private:
  corvane::Result<Form> proof() override {
    auto text = corvane::files::read_file(file_);
    if (!text) {
      return corvane::fail("WorkloadIdentityCredential: AZURE_FEDERATED_TOKEN_FILE: " +
                           text.error().message);
    }
    std::string_view assertion = *text;
    // Taking unsigned char matters: isspace is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!assertion.empty() && blank(assertion.front())) assertion.remove_prefix(1);
    while (!assertion.empty() && blank(assertion.back())) assertion.remove_suffix(1);
    // A file with nothing but whitespace is reported here by its path, which says more than the
    // token service's refusal of an empty assertion would.
    if (assertion.empty()) {
      return corvane::fail("WorkloadIdentityCredential: AZURE_FEDERATED_TOKEN_FILE " + file_ +
                           " is empty");
    }
    return Form{{"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                {"client_assertion", std::string(assertion)}};
  }
  std::string file_;
};

// Gets tokens from the platform the process runs on, with no secret of its own. The environment is
// read once in the constructor; afterwards a non-empty endpoint_ means the App Service form and an
// empty one means instance metadata.
class ManagedIdentity final : public CachingSource {
 public:
  ManagedIdentity(const awsconf::Getenv& env, httpclient::ClientOptions http,
                  const corvane::Clock& clock)
      : CachingSource(clock), http_(std::move(http)) {
    client_id_ = awsconf::GetenvOr(env, "AZURE_CLIENT_ID");
    endpoint_ = awsconf::GetenvOr(env, "IDENTITY_ENDPOINT");
    header_ = awsconf::GetenvOr(env, "IDENTITY_HEADER");
    // Endpoint and header are useful only as a pair. If one is missing, endpoint_ is cleared so
    // that fetch, which tests endpoint_ alone, takes the metadata route.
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
    // These endpoints take a resource, not a scope. "/.default" is 9 characters long, so cutting 9
    // from the end leaves just the vault audience; a scope without that suffix is passed on
    // unchanged.
    if (resource.ends_with("/.default")) resource.resize(resource.size() - 9);
    httpclient::Request request{.method = "GET"};
    std::string query = "resource=" + httpclient::QueryEscape(resource);
    if (!client_id_.empty()) query += "&client_id=" + httpclient::QueryEscape(client_id_);
    if (!endpoint_.empty()) {
      request.url = endpoint_ + "?api-version=2019-08-01&" + query;
      request.headers = {{"X-IDENTITY-HEADER", header_}};
    } else {
      request.url = imds_ + "/metadata/identity/oauth2/token?api-version=2018-02-01&" + query;
      // The metadata service refuses requests that lack this header.
      request.headers = {{"Metadata", "true"}};
    }
    httpclient::CurlTransport transport(http_);
    auto r = transport.send(request);
    if (!r) {
      return corvane::fail("ManagedIdentityCredential: no managed identity endpoint answered: " +
                           r.error().message);
    }
    auto t = readToken(*r, now, "ManagedIdentityCredential");
    if (!t) return corvane::fail(t.error().message);
    return t;
  }
  std::string client_id_, endpoint_, header_, imds_;
  httpclient::ClientOptions http_;
};

// Accepts ASCII-style ids and domain names. Characters such as '/', '?' and '#' are refused, so a
// tenant like "a/b" cannot add path segments or a query to the token address.
bool validTenant(std::string_view t) {
  if (t.empty()) return false;
  for (unsigned char c : t) {
    if (!(std::isalnum(c) || c == '-' || c == '.')) return false;
  }
  return true;
}

// The token address under AZURE_AUTHORITY_HOST for the tenant, which becomes a path segment.
corvane::Result<std::string> tokenUrl(const awsconf::Getenv& env, const std::string& tenant) {
  if (!validTenant(tenant)) {
    return corvane::fail("AZURE_TENANT_ID " + tenant +
                         " is not a tenant id (letters, digits, '-' and '.')");
  }
  std::string authority = awsconf::GetenvOr(env, "AZURE_AUTHORITY_HOST");
  // An unset authority means the public cloud. Trailing slashes are dropped so that the join below
  // does not produce a double slash.
  if (authority.empty()) authority = "https://login.microsoftonline.com";
  while (!authority.empty() && authority.back() == '/') authority.pop_back();
  auto url = corvane::url::parse_url(authority);
  // The client secret or the assertion is posted to this address, so plain http is refused before
  // a credential is built.
  if (!url || url->scheme != "https") {
    return corvane::fail("AZURE_AUTHORITY_HOST must be an https URL, got " + authority);
  }
  return authority + "/" + tenant + "/oauth2/v2.0/token";
}

}  // namespace

corvane::Result<std::shared_ptr<AzureTokenSource>> defaultAzureCredential(
    const awsconf::Getenv& env, const httpclient::ClientOptions& http,
    const corvane::Clock& clock) {
  const std::string tenant = awsconf::GetenvOr(env, "AZURE_TENANT_ID");
  const std::string client = awsconf::GetenvOr(env, "AZURE_CLIENT_ID");
  const std::string secret = awsconf::GetenvOr(env, "AZURE_CLIENT_SECRET");
  const std::string token_file = awsconf::GetenvOr(env, "AZURE_FEDERATED_TOKEN_FILE");
  // Tenant, client and one kind of proof are all needed for an application credential. A partial
  // set, for example a tenant and client alone, falls through to the managed identity without
  // checking the tenant, and the client id then selects a user-assigned identity.
  if (!tenant.empty() && !client.empty() && (!secret.empty() || !token_file.empty())) {
    auto url = tokenUrl(env, tenant);
    if (!url) return corvane::fail(url.error().message);
    // When both a secret and a token file are set, the secret wins and the file is never read.
    if (!secret.empty()) {
      return std::make_shared<ClientSecret>(std::move(*url), client, secret, http, clock);
    }
    return std::make_shared<WorkloadIdentity>(std::move(*url), client, token_file, http, clock);
  }
  // The five-second timeout goes on a copy, so the caller's options keep their own value. It
  // bounds the wait on machines where no identity endpoint answers.
  httpclient::ClientOptions options = http;
  options.timeout = std::chrono::seconds(5);
  return std::make_shared<ManagedIdentity>(env, options, clock);
}

}  // namespace rerudad::secrets
