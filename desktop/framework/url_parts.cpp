/*
 * Splits an absolute URL into its parts by searching for delimiters, from the scheme through the
 * authority to path and query. split_url cuts the authority off first and takes user info, host
 * and port from it alone, so characters in the path or query cannot affect the host. Scheme and
 * host are lowered, so callers can compare them directly.
 */
#include "framework/url_parts.h"

#include <algorithm>
#include <cctype>

namespace corvane::framework {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<int> UrlParts::effective_port() const {
  if (port) return port;
  return default_port(scheme);
}

std::optional<UrlParts> split_url(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || !valid_scheme(url.substr(0, colon))) return std::nullopt;
  UrlParts out;
  out.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  // Without a delimiter `end` is npos, and substr then takes the whole rest as the authority.
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // User info never names the host: "http://127.0.0.1:1@evil.example/" is evil.example.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // A bracketed address has colons of its own, so the port is looked for behind the bracket:
  // "[::1]:8080" gives host "[::1]" and port 8080.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    has_port = true;
  }
  if (host.empty()) return std::nullopt;
  out.host = lower(host);
  if (has_port && !port.empty()) {
    // At most five digits keeps std::stoi within the range of int; values from 65536 to 99999 are
    // refused after it.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return std::nullopt;
    }
    int p = std::stoi(std::string(port));
    if (p > 65535) return std::nullopt;
    out.port = p;
  }
  auto query_at = tail.find_first_of("?#");
  std::string_view path = tail.substr(0, query_at);
  out.path = path.empty() ? "/" : std::string(path);
  // Whichever of "?" and "#" comes first decides: "/a?x=1#b" has the query "x=1", while in
  // "/a#b?c" the "?" belongs to the fragment and the query stays empty.
  if (query_at != std::string_view::npos && tail[query_at] == '?') {
    std::string_view q = tail.substr(query_at + 1);
    out.query = std::string(q.substr(0, q.find('#')));
  }
  return out;
}

}  // namespace corvane::framework
