/*
 * Builds and recognizes URLs of the embedded origin.
 */
#include "corvane/framework/embedded_origin.h"

#include "corvane/common/url.h"

namespace corvane::framework {

std::string embedded_url(std::string_view path) {
  std::string out = std::string(kEmbeddedScheme) + "://" + std::string(kEmbeddedHost);
  if (path.empty() || path[0] != '/') out += '/';
  out += path;
  return out;
}

bool is_embedded_url(std::string_view text) {
  auto u = url::parse_url(text);
  // Any explicit port or user info disqualifies the URL, even when scheme and host are right; the
  // path plays no part.
  return u && u->has_authority && u->scheme == kEmbeddedScheme && u->host == kEmbeddedHost &&
         !u->port && u->username.empty() && u->password.empty();
}

}  // namespace corvane::framework
