/*
 * Replaces the password in a URL with a fixed mask, whose length tells nothing about the password,
 * and returns the text unchanged when no password is found.
 */
#include "corvane/common/url_password.h"

#include <algorithm>

namespace corvane {

std::string redact_url_password(std::string_view url) {
  // Without "://" the text is a mistyped URL whose start may still be "user:password@host".
  const std::size_t scheme_end = url.find("://");
  const std::size_t auth_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t auth_end = std::min(url.find_first_of("/?#", auth_start), url.size());
  const std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start + colon + 1));
  out += "xxxxx";
  out += url.substr(auth_start + at);
  return out;
}

}  // namespace corvane
