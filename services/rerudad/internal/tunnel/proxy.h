#pragma once
// The HTTP proxy of the tunnel's dial, taken from the environment as the connector's HTTPS client
// takes it: HTTPS_PROXY (or https_proxy) for wss, HTTP_PROXY (or http_proxy) for ws, unless
// NO_PROXY (or no_proxy) names the host. NO_PROXY entries are separated by commas: "*" (every
// host), a name (that host and every name under it; a leading "." is optional), an IP address or
// an IP range in prefix form, each optionally with ":port". Pure; thread-safe.
//
// `ProxyFor` fails with "proxy URL %q: <reason>" when the variable is not a URL, and with "proxy
// scheme %q is not supported (use http://)" for any scheme but http.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/error.h"
#include "tunnel/ws_url.h"

namespace rerudad::tunnel {

// Reads one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvLookup ProcessEnv();

struct ProxyURL {
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
  std::string authorization;  // "Basic ..." when the URL carries a user, else empty
};

corvane::Result<std::optional<ProxyURL>> ProxyFor(const WebSocketURL& target, const EnvLookup& env);

// Whether the NO_PROXY value exempts host and port.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::uint16_t port);

}  // namespace rerudad::tunnel
