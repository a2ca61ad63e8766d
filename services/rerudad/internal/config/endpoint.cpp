/*
 * Judges and rewrites endpoint URLs. Parsing goes through one helper that yields an owned URL with
 * a host or nothing, and each caller decides what nothing means: the front-door check lets it
 * pass, the tunnel URL builder refuses it and the vault test answers false. Error texts that quote
 * the endpoint run it through the redactor first. No state is kept between calls.
 */
#include "config/endpoint.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

#include "corvane/common/ascii.h"
#include "corvane/common/quote.h"
#include "corvane/common/url_password.h"

namespace rerudad::config {
namespace {

// The endpoint as a URL with a host, or none.
std::optional<boost::urls::url> parseWithHost(std::string_view text) {
  try {
    auto r = boost::urls::parse_uri(text);
    if (!r || !r->has_authority() || r->encoded_host().empty()) return std::nullopt;
    // The parse result only views `text`; this copy owns its characters, so callers may edit it.
    return boost::urls::url(*r);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string RedactedEndpoint(std::string_view endpoint) {
  return corvane::redact_url_password(endpoint);
}

corvane::Result<void> CheckSelfHostedEndpoint(std::string_view endpoint) {
  const auto u = parseWithHost(endpoint);
  if (!u) return {};
  // The suffixes are in lower case, so "A.DatabricksApps.com" must be lowered before ends_with can
  // match. host_address leaves out the port, so ":443" does not hide the suffix.
  const std::string host = corvane::ascii_lower(u->host_address());
  const struct {
    std::string_view suffix;
    std::string_view hint;
  } front_doors[] = {
      {kSnowflakeAppsSuffix, "SNOWFLAKE_PRIVATE_KEY_FILE (or SNOWFLAKE_PAT)"},
      {kDatabricksAppsSuffix, "DATABRICKS_HOST, DATABRICKS_CLIENT_ID and DATABRICKS_CLIENT_SECRET"},
  };
  for (const auto& door : front_doors) {
    if (host.ends_with(door.suffix)) {
      return corvane::fail(
          fmt::format("CORVANE_ENDPOINT {} needs its front-door credential too: "
                      "set {}",
                      RedactedEndpoint(endpoint), door.hint));
    }
  }
  return {};
}

corvane::Result<std::string> TunnelURLFor(std::string_view endpoint, std::string_view tunnel_path) {
  auto u = parseWithHost(endpoint);
  if (!u) {
    return corvane::fail(
        fmt::format("CORVANE_ENDPOINT must be a URL such as https://<host>, got {}",
                    corvane::quoted_text(RedactedEndpoint(endpoint))));
  }
  const std::string scheme = corvane::ascii_lower(u->scheme());
  if (scheme != "https" && scheme != "http" && scheme != "wss" && scheme != "ws") {
    return corvane::fail(fmt::format("CORVANE_ENDPOINT must be an https:// URL, got {}",
                                     corvane::quoted_text(RedactedEndpoint(endpoint))));
  }
  if (!tunnel_path.empty() && tunnel_path.front() != '/') {
    return corvane::fail(fmt::format("RERUDAD_TUNNEL_PATH must start with /, got {}",
                                     corvane::quoted_text(tunnel_path)));
  }
  try {
    u->set_scheme(scheme);
    if (!tunnel_path.empty()) {
      // set_path takes plain text and percent-encodes what a path cannot hold: "/b c" becomes
      // "/b%20c". A query and a fragment stay in place.
      u->set_path(tunnel_path);
    } else if (u->encoded_path().empty() || u->encoded_path() == "/") {
      u->set_path("/rerudad-tunnel");
    }
    return std::string(u->buffer());
  } catch (const std::exception& e) {
    return corvane::fail(
        fmt::format("CORVANE_ENDPOINT must be a URL such as https://<host>, got {}",
                    corvane::quoted_text(RedactedEndpoint(endpoint))));
  }
}

bool isVaultURL(std::string_view text) {
  const auto u = parseWithHost(text);
  // `u` is tested first because the remaining terms dereference it.
  return u && corvane::ascii_lower(u->scheme()) == "https" &&
         (u->encoded_path().empty() || u->encoded_path() == "/") && !u->has_query();
}

}  // namespace rerudad::config
