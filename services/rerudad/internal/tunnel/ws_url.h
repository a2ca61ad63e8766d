#pragma once
// `websocketURL`: where the tunnel dials, from the configured endpoint. https becomes wss, http
// becomes ws, wss and ws stay; path and query are kept. Pure; thread-safe.
//
// Fails with "CORVANE_ENDPOINT: <reason>" when the text is not a URL, "CORVANE_ENDPOINT must be an
// https:// URL, got %q" for another scheme, "CORVANE_ENDPOINT has no host: %q" without a host.

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/common/error.h"

namespace rerudad::tunnel {

struct WebSocketURL {
  std::string url;          // the rewritten URL
  bool tls = false;         // wss
  std::string host;         // for resolving and certificate checks, IPv6 without brackets
  std::uint16_t port = 0;   // explicit or the scheme's default
  std::string host_header;  // host, with ":port" when the port is not the default
  std::string target;       // path and query
};

corvane::Result<WebSocketURL> websocketURL(std::string_view endpoint);

}  // namespace rerudad::tunnel
