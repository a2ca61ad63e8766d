/*
 * Parses the endpoint, checks scheme and then host, and derives from the parts what the dial
 * needs: address, port, Host header, request target and the rewritten URL.
 */
#include "tunnel/ws_url.h"

#include "corvane/common/quote.h"
#include "corvane/common/url.h"

namespace rerudad::tunnel {

corvane::Result<WebSocketURL> websocketURL(std::string_view endpoint) {
  auto parsed = corvane::url::parse_url(endpoint);
  if (!parsed) return corvane::fail(parsed.error().with_context("CORVANE_ENDPOINT"));
  const corvane::url::Url& u = *parsed;
  WebSocketURL out;
  if (u.scheme == "https" || u.scheme == "wss") {
    out.tls = true;
  } else if (u.scheme == "http" || u.scheme == "ws") {
    out.tls = false;
  } else {
    return corvane::fail("CORVANE_ENDPOINT must be an https:// URL, got " +
                         corvane::quoted_text(endpoint));
  }
  if (u.host.empty()) {
    return corvane::fail("CORVANE_ENDPOINT has no host: " + corvane::quoted_text(endpoint));
  }
  const std::string scheme = out.tls ? "wss" : "ws";
  out.port = u.port ? *u.port : (out.tls ? 443 : 80);
  out.host = u.host;
  // An IPv6 literal such as [::1] becomes ::1 here, while `host_header` below is built from
  // `u.host` and keeps the brackets.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.host_header = u.host + (u.port ? ":" + std::to_string(*u.port) : std::string());
  // An HTTP request target cannot be empty, so a missing path becomes "/"; with the query x=1 that
  // gives /?x=1.
  out.target = u.path.empty() ? "/" : u.path;
  if (u.query) out.target += "?" + *u.query;
  std::string userinfo;
  if (!u.username.empty() || !u.password.empty()) {
    // Credentials go into `out.url` only, not into the host or the Host header.
    userinfo = u.username + (u.password.empty() ? "" : ":" + u.password) + "@";
  }
  out.url = scheme + "://" + userinfo + out.host_header + out.target;
  if (u.fragment) out.url += "#" + *u.fragment;
  return out;
}

}  // namespace rerudad::tunnel
