#include "framework/embedded_origin.h"

#include "framework/url_parts.h"

namespace corvane::framework {

std::string embedded_url(std::string_view path) {
  std::string out = std::string(kEmbeddedScheme) + "://" + std::string(kEmbeddedHost);
  if (path.empty() || path[0] != '/') out += '/';
  out += path;
  return out;
}

bool is_embedded_url(std::string_view url) {
  auto parts = split_url(url);
  return parts && parts->scheme == kEmbeddedScheme && parts->host == kEmbeddedHost && !parts->port;
}

}  // namespace corvane::framework
