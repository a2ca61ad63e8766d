#pragma once
// The endpoint rules: which front doors need their own credential, the tunnel URL built from
// CORVANE_ENDPOINT and RERUDAD_TUNNEL_PATH, and the endpoint as it may be shown (a password in
// its user information replaced by "xxxxx"). Pure; thread-safe.

#include <string>
#include <string_view>

#include "corvane/common/error.h"

namespace rerudad::config {

// Host suffixes of the platforms that guard their own front door.
inline constexpr std::string_view kSnowflakeAppsSuffix = ".snowflakecomputing.app";
inline constexpr std::string_view kDatabricksAppsSuffix = ".databricksapps.com";
inline constexpr std::string_view kExampleVaultURL = "https://<vault>.vault.azure.net";

// `endpoint` with the password of its user information ("user:password@" after "://", or at the
// start of text without a scheme) replaced by "xxxxx"; works on text that does not parse as a
// URL too. Other text stays as it is.
std::string RedactedEndpoint(std::string_view endpoint);

// Refuses an endpoint on a front-door domain: "CORVANE_ENDPOINT E needs its front-door
// credential too: set HINT". An endpoint that does not parse passes (tunnelURL refuses it).
corvane::Result<void> CheckSelfHostedEndpoint(std::string_view endpoint);

// The URL the tunnel dials: the endpoint with its scheme in lower case (https, http, wss or ws)
// and the path replaced by `tunnel_path` when given (it must start with "/"), or set to
// "/rerudad-tunnel" when the endpoint's path is empty or "/".
corvane::Result<std::string> TunnelURLFor(std::string_view endpoint, std::string_view tunnel_path);

// True when `text` is an https URL with a host, no path other than "/" and no query.
bool isVaultURL(std::string_view text);

}  // namespace rerudad::config
