/*
 * Turns a service principal's id and secret into a ready Authorization header. `Create` checks the
 * settings in turn and fixes the token URL once; after that `Header` asks `cache_` for a token,
 * and the cache calls `mint` when it has none to reuse. `mint` does the HTTP exchange and leaves
 * storing the token to the cache. `Explain` stands apart: it turns the status of a refused upgrade
 * into advice.
 */
#include "dbxauth/m2m.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <cctype>

#include "corvane/common/ascii.h"
#include "corvane/common/quote.h"
#include "snowauth/key_pair.h"

namespace rerudad::dbxauth {

corvane::Result<std::unique_ptr<M2M>> M2M::Create(std::string_view host, std::string_view client_id,
                                                  std::string_view client_secret,
                                                  M2MOptions options) {
  if (host.empty() || client_id.empty() || client_secret.empty()) {
    return corvane::fail(
        "Databricks auth needs DATABRICKS_HOST, DATABRICKS_CLIENT_ID and DATABRICKS_CLIENT_SECRET");
  }
  std::string value(host);
  // A bare host gets https, so "adb-1.azuredatabricks.net" parses as a full URL; a host that names
  // its own scheme keeps it and is tested below.
  if (value.find("://") == std::string::npos) value = "https://" + value;
  auto url = boost::urls::parse_uri(value);
  if (!url || url->encoded_host().empty()) {
    return corvane::fail("DATABRICKS_HOST " + corvane::quoted_text(value) +
                         " is not a workspace URL");
  }
  const std::string scheme = corvane::ascii_lower(url->scheme());
  if (scheme != "https") {
    return corvane::fail("DATABRICKS_HOST must be an https:// workspace URL, got " +
                         corvane::quoted_text(value));
  }
  // The constructor is private, so `std::make_unique` could not reach it.
  std::unique_ptr<M2M> m(
      new M2M(options.now ? options.now : snowauth::TokenCache::Now(snowauth::WallClock)));
  m->TokenURL = scheme + "://" + std::string(url->encoded_host_and_port()) + "/oidc/v1/token";
  m->client_id_ = client_id;
  m->client_secret_ = client_secret;
  m->transport_ = options.transport
                      ? options.transport
                      : std::make_shared<httpclient::CurlTransport>(httpclient::ClientOptions{});
  return m;
}

corvane::Result<snowauth::MintedToken> M2M::mint() {
  httpclient::Request req;
  req.url = TokenURL;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = httpclient::FormEncode({{"grant_type", "client_credentials"}, {"scope", "all-apis"}});
  // The secret travels as basic auth and stays out of the form body.
  req.basic_auth = std::make_pair(client_id_, client_secret_);
  auto resp = transport_->send(req);
  if (!resp) return corvane::fail("databricks token: " + resp.error().message);
  if (resp->status == 200) {
    // With exceptions turned off, a body that is not JSON comes back as a discarded value, which
    // fails the `is_object` test below.
    auto j = nlohmann::json::parse(resp->body, nullptr, false);
    std::string token;
    long long expires_in = 0;
    bool shaped = j.is_object();
    if (shaped) {
      // A null field counts as absent, while one of the wrong type clears `shaped` and fails the
      // whole answer.
      if (auto it = j.find("access_token"); it != j.end() && !it->is_null()) {
        shaped = it->is_string();
        if (shaped) token = it->get<std::string>();
      }
      if (auto it = j.find("expires_in"); shaped && it != j.end() && !it->is_null()) {
        shaped = it->is_number_integer();
        if (shaped) expires_in = it->get<long long>();
      }
    }
    if (!shaped || token.empty()) {
      // The body may hold a token: say only how large it was.
      return corvane::fail(
          fmt::format("databricks token: unexpected response ({} bytes)", resp->body.size()));
    }
    // A lifetime that is absent, null, zero or negative becomes 3000 seconds.
    return snowauth::MintedToken{token, std::chrono::seconds(expires_in > 0 ? expires_in : 3000)};
  }
  const std::string summary = snowauth::ErrorAnswerSummary(resp->body);
  return corvane::fail(
      fmt::format("databricks token request failed ({}){}; check DATABRICKS_CLIENT_ID and "
                  "DATABRICKS_CLIENT_SECRET belong to a service principal of this workspace",
                  resp->status, summary.empty() ? "" : ": " + summary));
}

corvane::Result<snowauth::HeaderSet> M2M::Header() {
  // `mint` needs no clock, so the time handed over by the cache is ignored.
  auto token = cache_.Get([this](snowauth::WallTime) { return mint(); });
  if (!token) return corvane::fail(token.error());
  return snowauth::HeaderSet{{"Authorization", "Bearer " + *token}};
}

// Statuses without advice give an empty string. 403 and the redirects are put down to the service
// principal's rights or a wrong endpoint, 401 to the endpoint or the tunnel path.
std::string M2M::Explain(int status) const {
  switch (status) {
    case 302:
    case 303:
    case 307:
    case 403:
      return "the Databricks App refused a freshly minted token for service principal " +
             client_id_ +
             ": give it CAN_USE on the Corvane App, and check CORVANE_ENDPOINT is the App URL";
    case 401:
      return "the Corvane App refused the tunnel upgrade: check CORVANE_ENDPOINT is the App URL "
             "and RERUDAD_TUNNEL_PATH is the App's tunnel path (/rerudad-tunnel)";
    default:
      return "";
  }
}

}  // namespace rerudad::dbxauth
