#pragma once
// The door checks that run before authentication: the control API answers only requests made to
// its loopback address (a DNS-rebinding page names another host), never browsers (which always
// send Origin or Sec-Fetch-Site), and takes only JSON bodies on POST (a form post is a "simple"
// cross-site request). Pure; thread-safe.

#include <optional>
#include <string_view>

namespace rerudad::control {

// The Host value, a port split off when there is one and brackets stripped, is "localhost" in
// any case or a loopback IP (an IPv4-mapped IPv6 address taken as its IPv4 address).
bool loopbackHost(std::string_view host);

// The media type of a Content-Type value is application/json (any case, parameters allowed).
// An absent header (nullopt) or one that does not parse fails.
bool jsonMediaType(std::optional<std::string_view> content_type);

}  // namespace rerudad::control
