/*
 * Finds Google credentials, turns them into short-lived bearer tokens and sends API requests with
 * such a token attached. connectGoogle settles the options, the credentials and the project once,
 * and hands the chosen TokenSource to an AuthorizedClient. Later requests go through Send, which
 * takes its token from a mutex-guarded cache and calls the source's fetch when the cached one is
 * missing or close to expiry. Connecting fetches no token, so credentials that parse but have been
 * revoked come to light in Send, as a token failure.
 */
#include "secrets/google_client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "corvane/common/atomic_file.h"
#include "corvane/common/encoding.h"
#include "corvane/common/quote.h"
#include "corvane/common/rsa_key.h"
#include "secrets/one_line.h"

namespace rerudad::secrets {
namespace {

using WallClock = std::chrono::system_clock;
constexpr std::string_view kScope = "https://www.googleapis.com/auth/cloud-platform";
// Used when a credentials file has no token_uri of its own.
constexpr std::string_view kDefaultTokenURI = "https://oauth2.googleapis.com/token";
// Token requests are bounded on their own, whatever the caller's request allows.
constexpr std::chrono::seconds kTokenRequestLimit{30};
constexpr std::chrono::seconds kMetadataProbeLimit{3};

// The expiry is a point on the wall clock, worked out from the time passed to fetch rather than
// from a time in the server's answer.
struct Token {
  std::string value;
  WallClock::time_point expires;
};

// Reads an optional string field: a missing key, a value of another type and a document that is no
// object, a failed parse included, give the empty string, so callers test only for empty. The
// contains check has to come before the index, because indexing a const object with an absent key
// is undefined in nlohmann::json.
std::string textOf(const nlohmann::json& j, const char* key) {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return {};
}

// Turns the answer of a token endpoint or the metadata server into a Token. `now` is the time
// taken before the request went out, so the computed expiry falls early by the length of the
// exchange, never late.
corvane::Result<Token> readToken(const httpclient::Response& r, WallClock::time_point now) {
  // With exceptions off, a body that is not JSON becomes a discarded value. The fields then read
  // as empty, so an HTML error page still ends in an error result instead of a throw.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (r.status != 200) {
    // A 400 with error "invalid_grant" and error_description "Token expired" reads "oauth2: cannot
    // fetch token: HTTP 400 invalid_grant: Token expired". When `error` is an object instead of a
    // string, the status stands alone.
    std::string detail = fmt::format("oauth2: cannot fetch token: HTTP {}", r.status);
    if (!textOf(j, "error").empty()) detail += " " + textOf(j, "error");
    if (!textOf(j, "error_description").empty()) detail += ": " + textOf(j, "error_description");
    return corvane::fail(detail);
  }
  // One hour holds only when the answer gives no integer expires_in; a number sent as a string,
  // such as "3600", counts as none.
  Token t{textOf(j, "access_token"), now + std::chrono::hours(1)};
  if (t.value.empty()) return corvane::fail("oauth2: server response missing access_token");
  if (j.contains("expires_in") && j["expires_in"].is_number_integer()) {
    t.expires = now + std::chrono::seconds(j["expires_in"].get<long long>());
  }
  return t;
}

// Grants at an OAuth token endpoint: the form is POSTed, the answer read as above.
corvane::Result<Token> postForToken(const httpclient::ClientOptions& http,
                                    const std::string& token_uri,
                                    const std::vector<std::pair<std::string, std::string>>& form,
                                    WallClock::time_point now) {
  httpclient::CurlTransport transport(http);
  auto r = transport.send({.method = "POST",
                           .url = token_uri,
                           .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                           .body = httpclient::FormEncode(form)});
  // No HTTP answer came back at all; an answer with an error status is left to readToken.
  if (!r) return corvane::fail("oauth2: cannot fetch token: " + r.error().message);
  return readToken(*r, now);
}

// One way of getting a token. An implementation goes to the network on every fetch and keeps no
// token itself; caching and locking belong to AuthorizedClient, which calls fetch with its mutex
// held, so fetches of one client never overlap.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual corvane::Result<Token> fetch(WallClock::time_point now) = 0;
};

// Proves its identity with a JWT signed by the account's private key and trades that for an access
// token, so no shared secret is sent.
class ServiceAccount final : public TokenSource {
 public:
  ServiceAccount(std::string email, std::string key_id, corvane::crypto::PrivateKey key,
                 std::string token_uri, httpclient::ClientOptions http)
      : email_(std::move(email)),
        key_id_(std::move(key_id)),
        key_(std::move(key)),
        token_uri_(std::move(token_uri)),
        http_(std::move(http)) {}

  corvane::Result<Token> fetch(WallClock::time_point now) override {
    // JWT times are whole seconds since the epoch, taken from the injected clock. A clock far from
    // the server's makes the assertion look expired or not yet valid.
    const long long iat =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    nlohmann::ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    // The key id tells the server which of the account's public keys to check against; a file
    // without private_key_id leaves the header out rather than sending it empty.
    if (!key_id_.empty()) header["kid"] = key_id_;
    // The audience must be the endpoint the assertion is posted to, hence the same token_uri_ in
    // both places. Google accepts a lifetime of one hour at most, so with iat 1000 exp is 4600.
    const nlohmann::ordered_json claims = {
        {"iss", email_}, {"scope", kScope}, {"aud", token_uri_}, {"exp", iat + 3600}, {"iat", iat}};
    using corvane::encoding::base64url_encode;
    // The signature covers exactly these encoded bytes. The JWT is built from this same string,
    // since dumping the JSON again in any other form would break verification.
    const std::string signing_input =
        base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
    auto signature = corvane::crypto::sign_rs256(key_, signing_input);
    if (!signature)
      return corvane::fail("oauth2: cannot sign the assertion: " + signature.error().message);
    const std::string jwt = signing_input + "." + base64url_encode(*signature);
    return postForToken(
        http_, token_uri_,
        {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", jwt}}, now);
  }

 private:
  std::string email_, key_id_;
  corvane::crypto::PrivateKey key_;
  std::string token_uri_;
  httpclient::ClientOptions http_;
};

// The credentials gcloud auth application-default login writes: a refresh token of the user's
// OAuth client. The token keeps the scopes granted at login, so none is asked for.
class UserCredentials final : public TokenSource {
 public:
  UserCredentials(std::string client_id, std::string client_secret, std::string refresh_token,
                  std::string token_uri, httpclient::ClientOptions http)
      : client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        refresh_token_(std::move(refresh_token)),
        token_uri_(std::move(token_uri)),
        http_(std::move(http)) {}

  corvane::Result<Token> fetch(WallClock::time_point now) override {
    return postForToken(http_, token_uri_,
                        {{"grant_type", "refresh_token"},
                         {"client_id", client_id_},
                         {"client_secret", client_secret_},
                         {"refresh_token", refresh_token_}},
                        now);
  }

 private:
  std::string client_id_, client_secret_, refresh_token_;
  std::string token_uri_;
  httpclient::ClientOptions http_;
};

// Asks the metadata server for a token of the machine's default service account. Nothing secret is
// kept here; the same class also serves fromMetadata as a probe through get.
class Metadata final : public TokenSource {
 public:
  Metadata(std::string base, httpclient::ClientOptions http)
      : base_(std::move(base)), http_(std::move(http)) {}

  corvane::Result<Token> fetch(WallClock::time_point now) override {
    // The scope is a URL with a colon and slashes, so it is escaped to pass as a query value.
    auto r =
        get("instance/service-accounts/default/token?scopes=" + httpclient::QueryEscape(kScope));
    if (!r)
      return corvane::fail("oauth2: cannot fetch token from the metadata server: " +
                           r.error().message);
    return readToken(*r, now);
  }

  // Returns the answer whatever its status; judging it is left to the caller. The Metadata-Flavor
  // header is required, as the server refuses requests without it.
  corvane::Result<httpclient::Response> get(std::string_view path) const {
    httpclient::CurlTransport transport(http_);
    return transport.send({.method = "GET",
                           .url = base_ + "/computeMetadata/v1/" + std::string(path),
                           .headers = {{"Metadata-Flavor", "Google"}}});
  }

 private:
  std::string base_;
  httpclient::ClientOptions http_;
};

// Adds a cached token to each request. It keeps a reference to the clock, which must therefore
// outlive the client.
class AuthorizedClient final : public GoogleClient {
 public:
  AuthorizedClient(std::unique_ptr<TokenSource> tokens, httpclient::ClientOptions http,
                   const corvane::Clock& clock)
      : tokens_(std::move(tokens)), http_(std::move(http)), clock_(clock) {}

  std::expected<httpclient::Response, GoogleSendError> Send(httpclient::Request request) override {
    auto token = tokenNow();
    // The flag lets the caller tell a request that was never sent for want of a token from one
    // that failed on its way to the API.
    if (!token) return std::unexpected(GoogleSendError{true, token.error().message});
    request.headers.emplace_back("Authorization", "Bearer " + *token);
    // The mutex is already released here, so API requests run side by side; only getting the token
    // is serialised.
    httpclient::CurlTransport transport(http_);
    auto r = transport.send(request);
    if (!r) return std::unexpected(GoogleSendError{false, r.error().message});
    return std::move(*r);
  }

 private:
  // Returns a copy of the token, so the caller can use it after the lock is gone. The lock is held
  // during the fetch too: callers that arrive meanwhile wait and then find the new token in the
  // cache instead of each fetching one.
  corvane::Result<std::string> tokenNow() {
    std::lock_guard lock(mu_);
    const auto now = clock_.wall_now();
    // The ten seconds keep a token from expiring while its request is under way. One fetched at
    // time 0 with expires_in 3600 is reused while now is below 3590; one that lives ten seconds or
    // less is fetched anew each time.
    if (cached_ && now + std::chrono::seconds(10) < cached_->expires) return cached_->value;
    auto fresh = tokens_->fetch(now);
    // A failure is not cached, so the next Send tries again.
    if (!fresh) return std::unexpected(fresh.error());
    cached_ = *fresh;
    return fresh->value;
  }

  std::unique_ptr<TokenSource> tokens_;
  httpclient::ClientOptions http_;
  const corvane::Clock& clock_;
  std::mutex mu_;
  std::optional<Token> cached_;
};

// What the search yields: the token source and the project the credentials name, empty when they
// name none or when the metadata server was not asked for it.
struct Found {
  std::unique_ptr<TokenSource> tokens;
  std::string project;
};

std::string tokenUriOf(const nlohmann::json& j) {
  std::string uri = textOf(j, "token_uri");
  return uri.empty() ? std::string(kDefaultTokenURI) : uri;
}

// What is wrong with a service-account key, after "the private_key of <path>". Google hands
// these keys out as unencrypted RSA PKCS#8; anything else was edited or is another file.
std::string keyRefusal(const corvane::crypto::KeyRefusal& refusal) {
  using Why = corvane::crypto::KeyRefusal::Why;
  // The switch has no default; `inconsistent` breaks out to the general message below it.
  switch (refusal.why) {
    case Why::no_pem_block:
      return " holds no PEM block";
    case Why::unsupported_block:
      return " is a " + corvane::quoted_text(refusal.detail) + " block, not a private key";
    case Why::needs_passphrase:
      return " is encrypted; a service-account key is used as Google issues it, unencrypted";
    case Why::unreadable:
      return " cannot be read: " + refusal.detail;
    case Why::not_rsa:
      return " is not an RSA key; service-account tokens are signed with RS256";
    case Why::inconsistent:
      break;
  }
  return " is not a valid RSA key: " + refusal.detail;
}

corvane::Result<Found> fromServiceAccount(const nlohmann::json& j, const std::string& path,
                                          const httpclient::ClientOptions& http) {
  // The key is parsed while connecting, so a damaged one is reported then and not at the first
  // Send. The empty passphrase means an encrypted key is refused.
  auto key = corvane::crypto::parse_rsa_private_key(textOf(j, "private_key"), "");
  if (!key) return corvane::fail("google: the private_key of " + path + keyRefusal(key.error()));
  const std::string email = textOf(j, "client_email");
  if (email.empty()) return corvane::fail("google: " + path + " has no client_email");
  return Found{std::make_unique<ServiceAccount>(email, textOf(j, "private_key_id"), *key,
                                                tokenUriOf(j), http),
               textOf(j, "project_id")};
}

corvane::Result<Found> fromUserCredentials(const nlohmann::json& j, const std::string& path,
                                           const httpclient::ClientOptions& http) {
  // Only the field's name goes into the error: the values are secrets.
  for (const char* field : {"client_id", "client_secret", "refresh_token"}) {
    if (textOf(j, field).empty()) return corvane::fail("google: " + path + " has no " + field);
  }
  // quota_project_id is optional: without it the project stays empty, and connectGoogle fails
  // unless its caller named one.
  return Found{std::make_unique<UserCredentials>(textOf(j, "client_id"), textOf(j, "client_secret"),
                                                 textOf(j, "refresh_token"), tokenUriOf(j), http),
               textOf(j, "quota_project_id")};
}

corvane::Result<Found> fromCredentials(const std::string& path, const std::string& text,
                                       const httpclient::ClientOptions& http) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  // Covers text that fails to parse as well as valid JSON of another shape, such as an array.
  if (!j.is_object()) return corvane::fail("google: " + path + " is not a JSON credentials file");
  const std::string type = textOf(j, "type");
  if (type == "service_account") return fromServiceAccount(j, path, http);
  if (type == "authorized_user") return fromUserCredentials(j, path, http);
  return corvane::fail("google: unsupported credentials type \"" + type + "\" in " + path +
                       " (use a service-account key or gcloud's user credentials)");
}

// Where gcloud auth application-default login writes; empty when there is no home to look in.
std::string wellKnownFile(const awsconf::Getenv& env) {
  // CLOUDSDK_CONFIG replaces the home directory outright: once it is set, the file under HOME is
  // not tried, even if the first is absent.
  if (std::string config = awsconf::GetenvOr(env, "CLOUDSDK_CONFIG"); !config.empty())
    return config + "/application_default_credentials.json";
  if (std::string home = awsconf::GetenvOr(env, "HOME"); !home.empty())
    return home + "/.config/gcloud/application_default_credentials.json";
  return {};
}

// The metadata server, when one answers at GCE_METADATA_HOST (default: the link-local address);
// it names the project too when `project` is empty.
corvane::Result<Found> fromMetadata(std::string_view project, const awsconf::Getenv& env,
                                    const httpclient::ClientOptions& token_http) {
  std::string host = awsconf::GetenvOr(env, "GCE_METADATA_HOST");
  if (host.empty()) host = "169.254.169.254";
  auto metadata = std::make_unique<Metadata>("http://" + host, token_http);
  // Not on Google Cloud when the metadata server does not answer as one; off Google Cloud the
  // address usually does not answer at all, so the probe is short.
  httpclient::ClientOptions probe_http = token_http;
  probe_http.timeout = kMetadataProbeLimit;
  // The probe uses a short-lived Metadata of its own, while the one returned keeps the longer
  // token limit. With a project given, the empty path asks for the server's root, merely to see
  // that it answers 200.
  auto probe =
      Metadata("http://" + host, probe_http).get(project.empty() ? "project/project-id" : "");
  if (!probe) {
    return corvane::fail("google: could not find default credentials: the metadata server at " +
                         host + " did not answer: " + probe.error().message);
  }
  if (probe->status != 200) {
    return corvane::fail(fmt::format(
        "google: could not find default credentials: the metadata server at {} answered HTTP {}",
        host, probe->status));
  }
  return Found{std::move(metadata), project.empty() ? probe->body : std::string()};
}

// Application Default Credentials in their usual order: the file GOOGLE_APPLICATION_CREDENTIALS
// names, gcloud's well-known file, the metadata server.
corvane::Result<Found> findCredentials(std::string_view project, const awsconf::Getenv& env,
                                       const httpclient::ClientOptions& token_http) {
  if (std::string file = awsconf::GetenvOr(env, "GOOGLE_APPLICATION_CREDENTIALS"); !file.empty()) {
    auto text = corvane::files::read_file(file);
    // A file named explicitly must be readable: even a missing one ends the search here, so that a
    // mistyped path does not quietly select other credentials.
    if (!text) return corvane::fail("google: " + text.error().message);
    return fromCredentials(file, *text, token_http);
  }
  if (std::string file = wellKnownFile(env); !file.empty()) {
    // Absent unless someone logged in with gcloud; present, it must be usable.
    auto text = corvane::files::read_file(file);
    if (text) return fromCredentials(file, *text, token_http);
    // Only a missing file lets the search go on to the metadata server; one that exists but cannot
    // be read, for lack of permission say, is an error.
    if (!text.error().missing) return corvane::fail("google: " + text.error().message);
  }
  return fromMetadata(project, env, token_http);
}

}  // namespace

corvane::Result<GoogleConnection> connectGoogle(std::string_view project,
                                                const GoogleOptions& options) {
  // A copy of the caller's options with only the timeout replaced, so settings such as a test CA
  // hold for token requests too.
  httpclient::ClientOptions token_http = options.Http;
  token_http.timeout = kTokenRequestLimit;
  auto found = findCredentials(project, options.Env, token_http);
  if (!found) {
    return corvane::fail(
        "no Google Application Default Credentials (attach a service account to the VM, use GKE "
        "workload identity, set GOOGLE_APPLICATION_CREDENTIALS, or run gcloud auth "
        "application-default login): " +
        oneLine(found.error().message));
  }
  GoogleConnection conn;
  // The caller's project wins over the one the credentials name.
  conn.project = project.empty() ? found->project : std::string(project);
  // A project read from an HTTP body may end in a newline, which would spoil the URLs built from
  // it: "my-project\n" becomes "my-project". Only trailing newlines and spaces go, and the loop
  // also runs on a project given by the caller.
  while (!conn.project.empty() && (conn.project.back() == '\n' || conn.project.back() == ' '))
    conn.project.pop_back();
  if (conn.project.empty()) {
    return corvane::fail("set GCP_PROJECT: the Google credentials do not name a project");
  }
  // Starts again from the caller's options, not from token_http, so API requests keep the caller's
  // own timeout.
  httpclient::ClientOptions api_http = options.Http;
  api_http.max_body = kGoogleMaxAnswerBytes;
  conn.client =
      std::make_shared<AuthorizedClient>(std::move(found->tokens), api_http, *options.Clock);
  return conn;
}

}  // namespace rerudad::secrets
